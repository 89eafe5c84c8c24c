/*
 * Reads `Resource` and `Event` from JSON by handing the reader a table that ties each key to a
 * struct member and marks the required ones. Each table is built on the first read of its type and
 * then shared by later reads. The keys mirror those the `write_json` templates in the header emit,
 * so a key changed on one side must be changed on the other.
 */
#include "core/model/event.hpp"

#include "core/json/read.hpp"

namespace tolvane_core {

namespace {

// The function-local static is initialised once, even when threads race to the first call, and the
// returned reference stays good until program exit.
const json::Record<Resource>& resource_record() {
  static const json::Record<Resource> rec("Resource", {
                                                          json::field<&Resource::kind>("kind", json::required),
                                                          json::field<&Resource::id>("id", json::required),
                                                          json::field<&Resource::name>("name"),
                                                      });
  return rec;
}

const json::Record<Event>& event_record() {
  // Keep this in the order `write_json` uses: positional arrays are accepted too, and this list is
  // the only field order the reader is given.
  static const json::Record<Event> rec("Event", {
                                                    json::field<&Event::id>("id", json::required),
                                                    json::field<&Event::seq>("seq", json::required),
                                                    json::field<&Event::external_id>("external_id", json::required),
                                                    json::field<&Event::name>("name", json::required),
                                                    json::field<&Event::occurred>("occurred", json::required),
                                                    json::field<&Event::resource>("resource", json::required),
                                                    json::field<&Event::related>("related"),
                                                    json::field<&Event::run_id>("run_id"),
                                                    json::field<&Event::flow_id>("flow_id"),
                                                    json::field<&Event::payload>("payload"),
                                                });
  return rec;
}

}  // namespace

void read_json(json::Reader& r, Resource& out) { r.read_record(resource_record(), out); }
void read_json(json::Reader& r, Event& out) { r.read_record(event_record(), out); }

}  // namespace tolvane_core
