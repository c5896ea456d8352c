/*
 * Keeps the page's listeners in one list behind a mutex and delivers events to them as JSON
 * messages. Emitting copies the matching listeners under the lock and calls back after it is
 * released, so a callback may itself listen or unlisten without a deadlock. The observer, when
 * set, gets the event first, even when there is no registry to deliver to.
 */
#include "ui/desktop/events.h"

#include <algorithm>

#include "core/json/writer.h"

namespace kiv::desktop {

std::uint32_t EventRegistry::listen(std::string event, std::uint64_t handler) {
    std::lock_guard lock(m_mutex);
    // One counter serves all events: listening to "a" and then to "b" gives ids 1 and 2.
    const auto id = m_next_id++;
    m_listeners.push_back({std::move(event), id, handler});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    // Name and id must both match, so an id given with another event's name removes nothing.
    std::erase_if(m_listeners, [&](const EventListener& listener) {
        return listener.event == event && listener.id == id;
    });
}

std::vector<EventListener> EventRegistry::listeners(std::string_view event) const {
    std::lock_guard lock(m_mutex);
    std::vector<EventListener> found;
    std::copy_if(m_listeners.begin(), m_listeners.end(), std::back_inserter(found),
                 [&](const EventListener& listener) { return listener.event == event; });
    return found;
}

std::string event_message(std::string_view event, std::uint32_t id, const std::string& payload_json) {
    // The payload is already compact JSON; it is placed as a JSON value, never as script text.
    std::string message = "{\"event\":";
    json::append_json_string(message, event);
    // The payload must be a complete JSON value; an empty text would leave "payload":} and a
    // message that does not parse.
    message += ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}";
    return message;
}

void emit_event(const AppHandle& handle, std::string_view event, const std::string& payload_json) {
    if (handle.observe_event)
        handle.observe_event(event, payload_json);
    if (handle.events == nullptr || !handle.run_callback)
        return;
    for (const auto& listener : handle.events->listeners(event))
        handle.run_callback(listener.handler, event_message(event, listener.id, payload_json));
}

} // namespace kiv::desktop

namespace kiv::desktop {

void emit_import_progress(const AppHandle& handle, const model::ImportProgress& progress) {
    emit_event(handle, import_progress_event, json::to_compact_json(progress));
}

} // namespace kiv::desktop
