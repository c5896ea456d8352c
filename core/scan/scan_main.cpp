// kiv-scan: runs scan_instance from the command line and prints the report as compact JSON,
// the way the shell replies to the UI; a failure prints its display text on stderr, exit 1.
//   kiv-scan INSTANCE [--data-dir DIR] [--include-disabled]
// Without --data-dir the core's own search runs (KIV_DATA, FERROWICK_DATA, current folder up).

#include <cstdio>
#include <string>

#include "core/json/writer.h"
#include "core/scan/scan.h"

int main(int argc, char** argv) {
    kiv::model::ScanOptions options;
    std::string instance;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--data-dir" && index + 1 < argc)
            options.data_dir = std::filesystem::path(argv[++index]);
        else if (argument == "--include-disabled")
            options.include_disabled = true;
        else if (instance.empty() && !argument.starts_with("--"))
            instance = argument;
        else {
            std::fputs("usage: kiv-scan INSTANCE [--data-dir DIR] [--include-disabled]\n", stderr);
            return 2;
        }
    }
    if (instance.empty()) {
        std::fputs("usage: kiv-scan INSTANCE [--data-dir DIR] [--include-disabled]\n", stderr);
        return 2;
    }
    auto report = kiv::scan::scan_instance(instance, options);
    if (report.is_error()) {
        std::fprintf(stderr, "%s\n", report.error().display().c_str());
        return 1;
    }
    std::printf("%s\n", kiv::json::to_compact_json(*report).c_str());
    return 0;
}
