/*
 * Finds a string by number in a process-wide table, then in the module, so a registered text
 * overrides the module's.
 */
#include "platform/Resources.h"

#include <map>
#include <mutex>

namespace platform {

namespace internal {
bool LoadModuleString(uint32_t id, std::string* out);
}

namespace {

struct Table {
  std::mutex lock;
  std::map<uint32_t, std::string> texts;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: read during exit
  return *table;
}

}  // namespace

bool LoadResourceString(uint32_t id, std::string* out) {
  if (!out) return false;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.texts.find(id);
    // A registered empty text counts as found and still hides the module's string.
    if (it != t.texts.end()) {
      *out = it->second;
      return true;
    }
  }
  return internal::LoadModuleString(id, out);
}

void RegisterResourceString(uint32_t id, const std::string& text) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  t.texts[id] = text;
}

void UnregisterResourceString(uint32_t id) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> guard(t.lock);
  // An unknown number is ignored; after a removal, lookups of that number reach the module again.
  t.texts.erase(id);
}

}  // namespace platform
