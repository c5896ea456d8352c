#pragma once

// The one rule for a name that is joined to a folder as a single file name: a jar of a scan, a
// change of an update manifest, a file of a server folder. Every writer and every plan asks the
// same question, so a dry run refuses exactly what the real run would.

#include <string_view>

namespace kiv::platform {

enum class NameRule {
    // One name on this system: not empty, not "." or "..", no '/' and no NUL.
    Local,
    // Also one name on every system a peer may open it on (an update pack travels, a server
    // folder is started from Windows scripts): no '\' and no drive prefix such as "C:" either.
    Portable,
    // What Windows takes as one file of a folder, for a file that a Windows program saves and
    // runs (the installer of an update): not blank, "." or ".." once white space is trimmed; no
    // '/', '\\' or ':' anywhere (a drive, or a stream of another file) and no control character.
    Windows,
};

bool is_plain_file_name(std::string_view name, NameRule rule);

} // namespace kiv::platform
