-- Reads editor configurations of language servers (one Lua file per server,
-- each returning a table) and prints, per server, the facts that the
-- built-in server table needs: one JSON object per line.
--
--   lua5.2 scripts/gen-lsp-table.lua DIR WORLD NAME...
--
-- DIR holds NAME.lua for every configuration (other servers' files too: a
-- configuration may extend another one). The files are data to us, not
-- programs to trust: each is evaluated in an environment without io, os or
-- package loading, under an instruction budget, and every editor service it
-- asks for answers with a stand-in value. A value built from a stand-in is
-- one the editor only knows at run time; it reaches the output as the text
-- "\0runtime\0" (inside a string when it was joined into one), so the caller
-- can tell run-time values from literal ones.
--
-- WORLD (0 or 1) is what the editor's look-ups answer: whether a program is
-- executable, a file exists, a search finds something. A configuration that
-- picks its command by what is installed gives different commands in the two
-- worlds, which is how the caller recognises a command chosen at run time.
--
-- Output keys: name, cmd (a list, or "\0function\0"), started_cmd (for a
-- command function: the list it starts, or null), filetypes,
-- root_markers, settings, init_options (each absent when the file has none),
-- searched_markers (the file names that a root_dir function searched for, in
-- order, asked about a file of the server's first file type) and error (when the file could not be evaluated).

local dir, world = arg[1], tonumber(arg[2])
assert(dir and (world == 0 or world == 1), "usage: gen-lsp-table.lua DIR WORLD NAME...")

local RUNTIME_TEXT = "\0runtime\0"
local runtime_mt = {}
local RUNTIME = setmetatable({}, runtime_mt)
runtime_mt.__index = function() return RUNTIME end
runtime_mt.__call = function() return RUNTIME end
runtime_mt.__concat = function() return RUNTIME end
runtime_mt.__tostring = function() return RUNTIME_TEXT end
runtime_mt.__len = function() return 0 end
runtime_mt.__lt = function() return false end
runtime_mt.__le = function() return false end
for _, op in ipairs({ "__add", "__sub", "__mul", "__div", "__mod", "__pow", "__unm" }) do
  runtime_mt[op] = function() return RUNTIME end
end
runtime_mt.__newindex = function() end

local NULL = setmetatable({}, { __tostring = function() return "null" end })
local empty_dicts = setmetatable({}, { __mode = "k" })

-- A table whose missing members are run-time values.
local function namespace(t)
  return setmetatable(t or {}, { __index = function() return RUNTIME end })
end

local searched = {}
local function record(markers)
  if type(markers) == "string" then
    searched[#searched + 1] = markers
  elseif type(markers) == "table" and markers ~= RUNTIME then
    for _, m in ipairs(markers) do record(m) end
  end
end

local function deep_copy(v)
  if type(v) ~= "table" or v == RUNTIME or v == NULL then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = deep_copy(x) end
  if empty_dicts[v] then empty_dicts[out] = true end
  return out
end

local function is_plain_table(v)
  return type(v) == "table" and v ~= RUNTIME and v ~= NULL and getmetatable(v) == nil
end

local function extend(deep, behavior, ...)
  local out = {}
  for i = 1, select("#", ...) do
    local t = select(i, ...)
    if is_plain_table(t) then
      for k, v in pairs(t) do
        if deep and is_plain_table(v) and is_plain_table(out[k]) then
          out[k] = extend(true, behavior, out[k], v)
        elseif out[k] == nil or behavior == "force" then
          out[k] = deep_copy(v)
        end
      end
    end
  end
  return out
end

local loaded = {}
local load_config

local fs = namespace({
  root = function(_, markers)
    record(markers)
    if world == 1 then return "/work" end
    return nil
  end,
  find = function(markers)
    record(markers)
    if world == 1 then return { "/work/found" } end
    return {}
  end,
  joinpath = function(...)
    local parts = { ... }
    for _, p in ipairs(parts) do
      if type(p) ~= "string" then return RUNTIME end
    end
    return table.concat(parts, "/")
  end,
  dirname = function() return RUNTIME end,
})

local function world_answer() return world end

-- The options of the buffer a root function is asked about.
local buffer_options = namespace({})

-- The environment of a user who set nothing for the server: the usual
-- variables of a session have values known only at run time, any other
-- variable is unset (so a configuration's "or default" applies).
local session_variables = { HOME = true, PATH = true, USER = true, TMPDIR = true, VIMRUNTIME = true }
local function getenv(name)
  if session_variables[name] then return RUNTIME end
  return nil
end

-- What a command function hands to the editor's process starter.
local started_cmd
local function start(cmd)
  started_cmd = cmd
  return RUNTIME
end

local vim = namespace({
  NIL = NULL,
  empty_dict = function()
    local t = {}
    empty_dicts[t] = true
    return t
  end,
  tbl_extend = function(behavior, ...) return extend(false, behavior, ...) end,
  tbl_deep_extend = function(behavior, ...) return extend(true, behavior, ...) end,
  deepcopy = deep_copy,
  list_extend = function(dst, src)
    if is_plain_table(dst) and is_plain_table(src) then
      for _, v in ipairs(src) do dst[#dst + 1] = v end
    end
    return dst
  end,
  tbl_contains = function(t, v)
    if not is_plain_table(t) then return false end
    for _, x in pairs(t) do
      if x == v then return true end
    end
    return false
  end,
  fs = fs,
  fn = namespace({
    executable = world_answer,
    filereadable = world_answer,
    isdirectory = world_answer,
    -- The table describes a Linux desktop.
    has = function() return 0 end,
  }),
  uv = namespace({
    fs_stat = function()
      if world == 1 then return { type = "file" } end
      return nil
    end,
    os_uname = function() return { sysname = "Linux" } end,
  }),
  bo = setmetatable({}, { __index = function() return buffer_options end }),
  env = setmetatable({}, { __index = function(_, name) return getenv(name) end }),
  lsp = namespace({
    rpc = namespace({ start = start }),
    config = setmetatable({}, {
      __index = function(_, name) return load_config(name) end,
    }),
  }),
  api = namespace({
    nvim_buf_get_name = function() return "/work/file" end,
  }),
})

local util = namespace({
  root_pattern = function(...)
    record({ ... })
    return function() return nil end
  end,
  insert_package_json = function(files) return files end,
  root_markers_with_field = function(files) return files end,
})

-- A copy of a library whose functions answer a run-time value when given
-- one (directly or inside a list, as table.concat gets it).
local function tainting_copy(lib)
  local out = {}
  for k, f in pairs(lib) do
    out[k] = function(...)
      for i = 1, select("#", ...) do
        local a = select(i, ...)
        if a == RUNTIME then
          -- An iterator over a run-time text ends at once.
          if k == "gmatch" then return function() return nil end end
          return RUNTIME
        end
        if k == "concat" and i == 1 and type(a) == "table" then
          for _, x in ipairs(a) do
            if x == RUNTIME then return RUNTIME end
          end
        end
      end
      return f(...)
    end
  end
  return out
end

local function sandbox()
  return {
    vim = vim,
    require = function(name)
      if name == "lspconfig.util" then return util end
      return RUNTIME
    end,
    ipairs = ipairs, pairs = pairs, next = next, select = select, type = type,
    tonumber = tonumber, unpack = table.unpack, rawget = rawget, rawset = rawset,
    setmetatable = setmetatable, getmetatable = getmetatable, assert = assert,
    error = error, pcall = pcall,
    tostring = function(v)
      if v == RUNTIME then return RUNTIME end
      return tostring(v)
    end,
    string = tainting_copy(string), table = tainting_copy(table), math = tainting_copy(math),
    os = namespace({ getenv = getenv }),
  }
end

-- Runs fn under an instruction budget, so no configuration can hang us.
local bounded_depth = 0
local function bounded(fn, ...)
  if bounded_depth == 0 then
    debug.sethook(function() error("instruction budget exhausted", 2) end, "", 5000000)
  end
  bounded_depth = bounded_depth + 1
  local result = table.pack(pcall(fn, ...))
  bounded_depth = bounded_depth - 1
  if bounded_depth == 0 then debug.sethook() end
  return table.unpack(result, 1, result.n)
end

load_config = function(name)
  if loaded[name] ~= nil then return loaded[name] end
  loaded[name] = RUNTIME -- a configuration that extends itself reads run-time values
  local f = io.open(dir .. "/" .. name .. ".lua", "r")
  if not f then return RUNTIME end
  local text = f:read("*a")
  f:close()
  local chunk, err = load(text, "=" .. name, "t", sandbox())
  if not chunk then error(err, 0) end
  local ok, value = bounded(chunk)
  if not ok then error(value, 0) end
  loaded[name] = value
  return value
end

-- JSON ----------------------------------------------------------------------

local function json_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    local named = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\t"] = "\\t", ["\r"] = "\\r" }
    return named[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function is_list(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  for i = 1, n do
    if t[i] == nil then return false end
  end
  return n > 0
end

local function json(v, depth)
  depth = depth or 0
  if depth > 40 then return json_string(RUNTIME_TEXT) end
  local t = type(v)
  if v == RUNTIME then return json_string(RUNTIME_TEXT) end
  if v == NULL or v == nil then return "null" end
  if t == "string" then return json_string(v) end
  if t == "boolean" then return tostring(v) end
  if t == "number" then
    if v ~= v or v == math.huge or v == -math.huge then return json_string(RUNTIME_TEXT) end
    if v == math.floor(v) and math.abs(v) < 2 ^ 53 then return string.format("%d", v) end
    return string.format("%.17g", v)
  end
  if t == "function" then return json_string("\0function\0") end
  if t ~= "table" then return json_string(RUNTIME_TEXT) end
  if is_list(v) then
    local parts = {}
    for _, x in ipairs(v) do parts[#parts + 1] = json(x, depth + 1) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = tostring(k) end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do
    local x = v[k]
    if x == nil then x = v[tonumber(k)] end
    parts[#parts + 1] = json_string(k) .. ":" .. json(x, depth + 1)
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- Main ----------------------------------------------------------------------

for i = 3, #arg do
  local name = arg[i]
  searched = {}
  local fields = { '"name":' .. json_string(name) }
  local ok, config = pcall(load_config, name)
  if not ok then
    fields[#fields + 1] = '"error":' .. json_string(tostring(config))
  elseif not is_plain_table(config) then
    fields[#fields + 1] = '"error":' .. json_string("the file returns no table")
  else
    for _, key in ipairs({ "cmd", "filetypes", "root_markers", "settings", "init_options" }) do
      if config[key] ~= nil then fields[#fields + 1] = json_string(key) .. ":" .. json(config[key]) end
    end
    if type(config.cmd) == "function" then
      started_cmd = nil
      bounded(config.cmd, RUNTIME, { name = name, root_dir = "/work" })
      fields[#fields + 1] = '"started_cmd":' .. json(started_cmd)
    end
    if config.root_markers == nil and type(config.root_dir) == "function" then
      -- The buffer is a file of the server's first file type.
      local filetype = is_plain_table(config.filetypes) and config.filetypes[1] or RUNTIME
      buffer_options.filetype = filetype
      bounded(config.root_dir, 1, function() end)
      fields[#fields + 1] = '"searched_markers":' .. json(searched)
    end
  end
  io.write("{" .. table.concat(fields, ",") .. "}\n")
end
