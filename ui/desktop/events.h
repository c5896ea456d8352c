#pragma once

// The event service: listeners the page registered through "plugin:event|listen", and emitting
// an event to each of them as {event, id, payload}, with the payload passed as data.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/update_pack.h"
#include "ui/desktop/app_handle.h"

namespace kiv::desktop {

struct EventListener {
    std::string event;
    std::uint32_t id;
    std::uint64_t handler;
};

class EventRegistry {
public:
    // Registers the page's call-back handle for the event; the listener's id.
    std::uint32_t listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint32_t id);
    std::vector<EventListener> listeners(std::string_view event) const;

private:
    mutable std::mutex m_mutex;
    std::uint32_t m_next_id = 1;
    std::vector<EventListener> m_listeners;
};

// The message a listener receives: {"event":…,"id":…,"payload":…} in compact JSON.
std::string event_message(std::string_view event, std::uint32_t id, const std::string& payload_json);

// Sends the event to every listener (and the observer); delivery failures are dropped.
void emit_event(const AppHandle& handle, std::string_view event, const std::string& payload_json);

inline constexpr const char* import_progress_event = "import-progress";

// The import's progress callback: each report becomes one `import-progress` event, sent
// synchronously from the import's own thread; a report that cannot be delivered is dropped.
void emit_import_progress(const AppHandle& handle, const model::ImportProgress& progress);

} // namespace kiv::desktop
