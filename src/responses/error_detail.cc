/*
 * Keeps a process-wide queue of error, type and record, guarded by one mutex: Attach appends and
 * drops the oldest beyond the limit, Find looks up an error and then its causes.
 */
#include "responses/error_detail.h"

#include <deque>
#include <mutex>

namespace vorlan::responses::detail_internal {

namespace {

struct Entry {
  base::Error carrier;
  std::type_index type;
  std::shared_ptr<const void> detail;
};

struct Table {
  std::mutex mu;
  std::deque<Entry> entries;  // guarded by mu; oldest first
};

Table& TheTable() {
  // Allocated once and never freed, so it stays usable while static objects are being destroyed.
  static Table* table = new Table;
  return *table;
}

}  // namespace

void Attach(const base::Error& carrier, std::type_index type, std::shared_ptr<const void> detail) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.entries.push_back(Entry{carrier, type, std::move(detail)});
  while (t.entries.size() > kDetailTableSize) t.entries.pop_front();
}

std::shared_ptr<const void> Find(const base::Error& err, std::type_index type) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Newest first, so a later record of the same type for the same error hides the earlier one.
    for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
      if (it->type == type && it->carrier.SameAs(*e)) return it->detail;
    }
  }
  return nullptr;
}

}  // namespace vorlan::responses::detail_internal
