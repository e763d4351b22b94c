// Lua values <-> tool values. Lua to host never raises (it only reads the
// stack); host to Lua pushes with plain iterators, so a memory error raised
// mid-push unwinds nothing that needs a destructor.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "tools/multistep/internal.h"

namespace vorlan::tools::multistep::internal {
namespace {

// Deeper tables than this are refused rather than risk the C++ stack.
constexpr int kMaxDepth = 200;

// Tells whether a double is a whole number that fits int64_t. NaN fails the range test, and the
// test stands before the cast because converting a value out of range is undefined.
bool integral(double d, int64_t* out) {
  // 2^63 is the first double past the int64 range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::floor(d) != d)
    return false;
  *out = static_cast<int64_t>(d);
  return true;
}

struct converter {
  lua_State* L;
  // Holds the tables that are open on the way down to the current one, not every table seen. A
  // table used twice side by side is therefore converted twice, and only one that contains itself
  // is refused.
  std::set<const void*> path;

  base::Result<Json> value(int idx, int depth) {
    switch (lua_type(L, idx)) {
      case LUA_TNIL:
      case LUA_TNONE:
        return Json(nullptr);
      case LUA_TBOOLEAN:
        return Json(lua_toboolean(L, idx) != 0);
      case LUA_TNUMBER: {
        const double d = lua_tonumber(L, idx);
        int64_t i = 0;
        // Whole numbers become integers, so both 3 and 3.0 reach the host as 3.
        if (integral(d, &i)) return Json(i);
        return Json(d);
      }
      case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L, idx, &n);
        // The length is passed along, so zero bytes inside the string survive.
        return Json(std::string(s, n));
      }
      case LUA_TTABLE:
        return table(idx, depth);
      default:
        return base::Fail("unsupported lua value type: {}", lua_typename(L, lua_type(L, idx)));
    }
  }

  base::Result<Json> table(int idx, int depth) {
    if (depth >= kMaxDepth)
      return base::Fail("lua tables nested deeper than {} levels are not supported", kMaxDepth);
    // walk pushes keys and values, which would shift a relative index such as the -1 passed for
    // nested tables.
    idx = lua_absindex(L, idx);
    const void* id = lua_topointer(L, idx);
    if (path.count(id) != 0) return base::Fail("cyclic lua tables are not supported");
    if (lua_checkstack(L, 4) == 0) return base::Fail("lua stack overflow");
    path.insert(id);
    auto out = walk(idx, depth);
    path.erase(id);
    return out;
  }

  base::Result<Json> walk(int idx, int depth) {
    Json object = Json::object();
    std::map<int64_t, Json> array;
    bool strings = false;
    int64_t maxKey = 0;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      auto v = value(-1, depth + 1);
      if (!v) {
        // Key and value are both on the stack here. Each early return removes what it finds, so
        // the caller gets the stack back at its old height.
        lua_pop(L, 2);
        return v;
      }
      // Only the value goes; lua_next needs the key to find the next entry.
      lua_pop(L, 1);
      const int kt = lua_type(L, -1);
      if (kt == LUA_TNUMBER) {
        int64_t k = 0;
        if (!integral(lua_tonumber(L, -1), &k) || k < 1) {
          lua_pop(L, 1);
          return base::Fail("lua arrays must use positive integer keys");
        }
        // lua_next gives no fixed order, so the sorted map puts the elements back in sequence.
        array[k] = std::move(*v);
        maxKey = std::max(maxKey, k);
      } else if (kt == LUA_TSTRING) {
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);  // a string key: no conversion in place
        object[std::string(s, n)] = std::move(*v);
        strings = true;
      } else {
        const char* name = lua_typename(L, kt);
        lua_pop(L, 1);
        return base::Fail("unsupported lua table key type: {}", name);
      }
    }
    // An empty table could be a list or an object, and it is always taken as an object.
    if (!strings && array.empty()) return Json::object();
    if (strings && !array.empty()) return base::Fail("mixed lua tables are not supported");
    if (strings) return object;
    // Keys are distinct and at least 1, so the largest equals the count only when they run from 1
    // without a gap. Keys 1, 2 and 4 give 4 against 3 and are refused.
    if (maxKey != static_cast<int64_t>(array.size()))
      return base::Fail("sparse lua arrays are not supported");
    Json list = Json::array();
    for (auto& [k, v] : array) list.push_back(std::move(v));
    return list;
  }
};

// Returns the reason for a refusal, or "" when the value fits. Scalars count as a level too, so
// one inside 200 nested arrays is refused.
std::string pushableAt(const Json& v, int depth) {
  if (depth >= kMaxDepth)
    return fmt::format("values nested deeper than {} levels are not supported", kMaxDepth);
  if (v.is_structured()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string why = pushableAt(*it, depth + 1);
      if (!why.empty()) return why;
    }
  }
  return "";
}

std::string typesOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::string:
      return "";
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string why = typesOf(*it);
        if (!why.empty()) return why;
      }
      return "";
    default:
      return fmt::format("unsupported value type: {}", v.type_name());
  }
}

}  // namespace

base::Result<Json> luaValueToHost(lua_State* L, int idx) {
  converter c{L, {}};
  return c.value(lua_absindex(L, idx), 0);
}

std::string checkPushable(const Json& v) { return pushableAt(v, 0); }

std::string normalizeHostValue(const Json& v) { return typesOf(v); }

// Recurses without a depth limit of its own, so checkPushable has to come first. luaL_checkstack
// raises a Lua error when no room is left.
void pushLuaValue(lua_State* L, const Json& v) {
  luaL_checkstack(L, 3, "value too deep");
  switch (v.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(L, v.get<bool>() ? 1 : 0);
      return;
    case Json::value_t::number_integer:
      // Lua numbers are doubles, so integers beyond 2^53 can be rounded: 9007199254740993 arrives
      // as 9007199254740992.
      lua_pushnumber(L, static_cast<lua_Number>(v.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<lua_Number>(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      return;
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Json::value_t::array: {
      // The size is only a hint for allocation, and the cap keeps it within an int.
      lua_createtable(L, static_cast<int>(std::min<size_t>(v.size(), 1 << 24)), 0);
      int i = 1;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        // The index still advances, so in [1, null, 3] the 3 stays at position 3. Returned
        // unchanged, that table would be refused as sparse by walk.
        if (it->is_null()) continue;  // a hole
        pushLuaValue(L, *it);
        lua_rawseti(L, -2, i);
      }
      return;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(std::min<size_t>(v.size(), 1 << 24)));
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->is_null()) continue;
        const std::string& k = it.key();
        lua_pushlstring(L, k.data(), k.size());
        pushLuaValue(L, *it);
        lua_rawset(L, -3);
      }
      return;
    }
    default:
      // Null has no case of its own and ends here as nil.
      lua_pushnil(L);
      return;
  }
}

}  // namespace vorlan::tools::multistep::internal
