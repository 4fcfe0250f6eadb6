-- Fenwire.lua: a sample script for the Fenwire agent. It builds and parses
-- every controller message as JSON (lua-cjson) and supplies the agent's
-- settings as globals. Installed as /usr/lib/lua/Fenwire.lua.
--
-- Settings come from the environment when set (FENWIRE_<NAME>, e.g.
-- FENWIRE_SN, FENWIRE_AC_ADDR, FENWIRE_AC_PORT, FENWIRE_JOIN_TIMEOUT), so a
-- sandbox or a test can point the agent at its own broker. An empty
-- variable counts as unset. FENWIRE_SN is 1 to 64 letters, digits, '_', '.'
-- or '-' (it names the AP's topics); a number is a whole number from 0 to
-- 2147483647 in decimal digits. Any other value stops the script's load
-- with an error: the agent logs "error VAR "VALUE" is not ..." and ends.
--
-- Protocol (one JSON object per MQTT message, "type" names it):
--   AP -> AC  {"type":"join","sn":..,"mode":0|1,"model":..,"version":..}
--   AC -> AP  {"type":"join_resp","sn":..,"result":0}         0 = accepted
--   AP -> AC  {"type":"image","sn":..,"version":..}
--   AP -> AC  {"type":"config","sn":..}
--   AC -> AP  {"type":"config_resp","sn":..,"result":0,"config":{..}}
--             config: an object of at most MAX_CONFIG_KEYS keys and
--             MAX_CONFIG_BYTES of JSON (so that its backup fits a message),
--             else the response is refused
--   AP -> AC  {"type":"heartbeat","sn":..}
--   AC -> AP  {"type":"heartbeat_resp","sn":..}
--   AC -> AP  {"type":"run","sn":..,"id":n,"reset":code,..}     an action, by code:
--             0 state report + config backup, 1 state report when the radios
--             are ready + backup, 3 state report, 4 firmware update, 5 user info
--   AP -> AC  {"type":"ack","sn":..,"id":n,"reset":code}          reply to a run message
--   AP -> AC  {"type":"state","sn":..,"fat":0|1,"online":{"radio1":n,"radio2":m},
--              "events":[{"event":"online"|"offline","radio":r,"mac":..,"ip":..,
--                         "ssid":..,"hostname":..}]}
--   AP -> AC  {"type":"config_backup","sn":..,"config":{..}}
--   AP -> AC  {"type":"user_info","sn":..,"stations":[{..}]}
--   AP -> AC  {"type":"update_ack","sn":..,"code":c,"reason":..?}   0 flashing,
--             1 no image, 2 image rejected (not a regular file, or rimeload's
--             error line: the reason says which)

local cjson = require "cjson"
-- "NaN", "Infinity" and hexadecimal are not JSON: refuse them.
if cjson.decode_invalid_numbers then cjson.decode_invalid_numbers(false) end

-- A text for a line: its first 40 bytes in quotes, anything but printable
-- ASCII shown as '?'.
local function shown(text)
    local cut = text:sub(1, 40):gsub("[^%w%p ]", "?")
    return '"' .. cut .. (#text > 40 and '..."' or '"')
end

-- The setting FENWIRE_<name>: the default when unset or empty, else the
-- value, which must be of the default's kind; any other value is an error
-- of the script's load.
local function setting(name, default)
    local var = "FENWIRE_" .. name
    local v = os.getenv(var)
    if v == nil or v == "" then return default end
    if type(default) == "number" then
        if not v:find("^%d+$") or #v > 10 or tonumber(v) > 2147483647 then
            error(var .. " " .. shown(v) .. " is not a whole number from 0 to 2147483647", 0)
        end
        return tonumber(v)
    end
    return v
end

-- The serial number names this AP's topics: a '/', '+' or '#' in it would
-- reach into other APs' topics.
SN = setting("SN", "AP0001")
if #SN > 64 or not SN:find("^[%w_.-]+$") then
    error("FENWIRE_SN " .. shown(SN) .. " is not 1 to 64 letters, digits, '_', '.' or '-'", 0)
end
AC_ADDR = setting("AC_ADDR", "127.0.0.1")
AC_PORT = setting("AC_PORT", 1883)
JOIN_TIMES = setting("JOIN_TIMES", 3)
JOIN_TIMEOUT = setting("JOIN_TIMEOUT", 10)
CONFIG_TIMES = setting("CONFIG_TIMES", 3)
CONFIG_TIMEOUT = setting("CONFIG_TIMEOUT", 10)
HEARTBEAT_TIMEOUT = setting("HEARTBEAT_TIMEOUT", 10)
HEARTBEAT_TIMES = setting("HEARTBEAT_TIMES", 6)
IsNeedImage = setting("IS_NEED_IMAGE", 0)
-- Bounds of every call the agent makes into this script (0 or unset: 50
-- million instructions per call, 16 MiB in use), read once after loading.
-- SCRIPT_MAX_INSTRUCTIONS = 50000000 SCRIPT_MAX_MEMORY_KB = 16384

MODEL = setting("MODEL", "QM4471R")
VERSION = setting("VERSION", "V2.0")
HW_VERSION = setting("HW_VERSION", "V2.0")
BIND_IP = setting("BIND_IP", "127.0.0.1")
RIMELOAD = setting("RIMELOAD", "rimeload")
FIRMWARE = "/tmp/firmware.img"

-- Every message must fit the agent's 8192-byte buffer; long lists are cut
-- to this budget (the rest of a state report's events goes in the next one,
-- and the message says "more":true).
MESSAGE_BUDGET = 8000

-- The configuration kept from the controller, bounded so that its backup
-- fits MESSAGE_BUDGET.
MAX_CONFIG_KEYS = 64
MAX_CONFIG_BYTES = 7168

-- What the controller sent back during provisioning.
local session = {}

-- Decodes a payload into a table of the wanted type, or nil.
local function decode(payload, wanted)
    local ok, msg = pcall(cjson.decode, payload)
    if not ok or type(msg) ~= "table" or msg.type ~= wanted then return nil end
    if msg.sn ~= nil and msg.sn ~= SN then return nil end
    return msg
end

local function encode(msg)
    msg.sn = SN
    return cjson.encode(msg)
end

-- Discovery: the controller's address is configured, so go straight to join.
function APEnterDiscovery()
    return 2
end

function clean_config()
    session = {}
end

-- The local address the MQTT connection is made from.
function getIp()
    return BIND_IP
end

function AssembleAPJoinMsg(mode)
    return encode({type = "join", mode = mode, model = MODEL, version = VERSION})
end

function APParseJoinResponseMessage(payload)
    local msg = decode(payload, "join_resp")
    if msg == nil or msg.result ~= 0 then return 0 end
    session.joined = true
    return 1
end

function APImageAssembleMsg()
    return encode({type = "image", version = VERSION})
end

-- The image step asks for nothing the agent waits on: go on to configure.
-- (The agent reads HEARTBEAT_* only on a join that goes straight to
-- configure, so after an image step the heartbeat keeps its defaults.)
function APEnterImage()
    return 4
end

function APConfigAssembleMsg()
    return encode({type = "config"})
end

-- Why a configuration may not be kept, or nil.
local function config_fault(config)
    if type(config) ~= "table" or #config > 0 then return "config is not an object" end
    local keys = 0
    for _ in pairs(config) do keys = keys + 1 end
    if keys > MAX_CONFIG_KEYS then
        return "config holds " .. keys .. " keys, " .. MAX_CONFIG_KEYS .. " at most"
    end
    local ok, text = pcall(cjson.encode, config)
    if not ok then return "config cannot be encoded" end
    if #text > MAX_CONFIG_BYTES then
        return "config takes " .. #text .. " bytes, " .. MAX_CONFIG_BYTES .. " at most"
    end
end

function APParseConfigureResponseMessage(payload)
    local msg = decode(payload, "config_resp")
    if msg == nil or msg.result ~= 0 then return 0 end
    local config = msg.config
    if config == nil or config == cjson.null then config = {} end
    local why = config_fault(config)
    if why then
        print("configure response refused: " .. why)
        return 0
    end
    session.config = config
    return 1
end

-- Run state -----------------------------------------------------------------

-- Collected between the calls that report them, cleared once sent.
local pending_events = {}
local online = {radio1 = 0, radio2 = 0}
local pending_users = {}

-- A whole number that an int32 holds, or nil (NaN, infinities, fractions).
local function as_int(v)
    if type(v) ~= "number" or v ~= math.floor(v) then return nil end
    if v < -2147483648 or v > 2147483647 then return nil end
    return v
end

-- Classifies one inbound message: 2 heartbeat answer, 1 run message (with
-- the reply to publish at once), 0 anything else.
function getRunMessType(payload)
    local ok, msg = pcall(cjson.decode, payload)
    if not ok or type(msg) ~= "table" then return 0, "" end
    if msg.sn ~= nil and msg.sn ~= SN then return 0, "" end
    if msg.type == "heartbeat_resp" then return 2, "" end
    if msg.type == "run" then
        return 1, encode({type = "ack", id = as_int(msg.id), reset = as_int(msg.reset)})
    end
    return 0, ""
end

-- recode 1 for a well-formed run message, and its action code.
function APParseRunResponseMessage(payload)
    local msg = decode(payload, "run")
    if msg == nil or as_int(msg.reset) == nil then return 0, 0 end
    return 1, msg.reset
end

-- cjson writes an empty table as {}: an empty list is spliced in by hand.
local function encode_with_list(msg, key, list)
    if #list > 0 then
        msg[key] = list
        local text = encode(msg)
        msg[key] = nil
        return text
    end
    local text = encode(msg)
    return text:sub(1, -2) .. ',"' .. key .. '":[]}'
end

-- msg with the encoded items `pieces` spliced in as its list `key`.
local function splice(msg, key, pieces)
    local empty = encode_with_list(msg, key, {})  -- ends with "[]}"
    return empty:sub(1, -3) .. table.concat(pieces, ",") .. "]}"
end

-- Encodes msg with as many items of list as fit MESSAGE_BUDGET ("more":true
-- when some are left); returns the text and the items left over. Each item
-- is encoded once, so a long list costs its length, not its square.
local function encode_within(msg, key, list)
    local pieces, size = {}, 0
    local base = #encode_with_list(msg, key, {})
    for i, item in ipairs(list) do
        local piece = cjson.encode(item)
        local grown = size + #piece + (i > 1 and 1 or 0)
        if base + grown > MESSAGE_BUDGET then
            msg.more = true
            base = #encode_with_list(msg, key, {})
            while #pieces > 0 and base + size > MESSAGE_BUDGET do
                size = size - #pieces[#pieces] - (#pieces > 1 and 1 or 0)
                pieces[#pieces] = nil
            end
            local rest = {}
            for k = #pieces + 1, #list do rest[#rest + 1] = list[k] end
            return splice(msg, key, pieces), rest
        end
        pieces[#pieces + 1] = piece
        size = grown
    end
    return splice(msg, key, pieces), {}
end

local function state_message(fat)
    local msg = {type = "state", fat = fat, online = online}
    local text, rest = encode_within(msg, "events", pending_events)
    pending_events = rest
    return text
end

function AssembleStateMsg(fat)
    return state_message(fat)
end

function FatAssembleStateMsg()
    return state_message(1)
end

function AssembleConfigBackup()
    return encode({type = "config_backup", config = session.config or {}})
end

function getStaInfo(kind, radio, mac, ip, ssid, hostname)
    local event = ({[1] = "online", [2] = "offline"})[kind] or tostring(kind)
    pending_events[#pending_events + 1] =
        {event = event, radio = radio, mac = mac, ip = ip, ssid = ssid, hostname = hostname}
end

function getOnlineStaNum(radio1, radio2)
    online = {radio1 = radio1, radio2 = radio2}
end

function AssembleHearbeat()
    return encode({type = "heartbeat"})
end

function getUserInfo(kind, radio, mac, ip, ssid, hostname, uptime, rxrates, txrates, rxbytes,
                     txbytes, signal, phyrate, aux32k, aux16)
    pending_users[#pending_users + 1] = {
        radio = radio, mac = mac, ip = ip, ssid = ssid, hostname = hostname,
        uptime = uptime, rxrate = rxrates, txrate = txrates, rxbytes = rxbytes,
        txbytes = txbytes, signal = signal, phyrate = phyrate, aux32k = aux32k, aux16 = aux16,
    }
end

-- Stations beyond the budget are left out ("more":true); the controller can
-- ask again.
function AssembleUserInfo()
    local users = pending_users
    pending_users = {}
    return (encode_within({type = "user_info"}, "stations", users))
end

-- One shell word holding `s` exactly, whatever it contains.
local function sh_quote(s)
    return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- Why the image cannot be flashed, or "OK": "no image", "not a regular file"
-- (a link, FIFO, directory or device: only a plain file is flashed), or
-- rimeload's error line (rimeload deletes a bad image). The shell looks at
-- the path without opening it: io.open would wait for ever on a FIFO.
-- rimeload is RIMELOAD when the shell finds it, else the one beside the
-- agent's own program (they ship together). After a 1 the agent moves the
-- image out of /tmp and flashes it only when it is the very file checked
-- here, root's own and writable by nobody else (else it answers code 2).
local function image_verdict()
    local cmd = "f=" .. sh_quote(FIRMWARE) .. "; " ..
        'if [ -L "$f" ] || { [ -e "$f" ] && [ ! -f "$f" ]; }; then echo "not a regular file"; ' ..
        'elif [ ! -e "$f" ]; then echo "no image"; ' ..
        "else r=" .. sh_quote(RIMELOAD) .. "; " ..
        'command -v "$r" >/dev/null 2>&1 || ' ..
        'r="$(dirname "$(readlink /proc/$PPID/exe)")/rimeload"; ' ..
        '"$r" -H ' .. sh_quote(HW_VERSION) .. " -n " .. sh_quote(MODEL) ..
        ' -f "$f" 2>/dev/null; fi'
    local p = io.popen(cmd)
    if p == nil then return "cannot run the image check" end
    local line = (p:read("*a") or ""):match("^[^\n]*")
    p:close()
    if line == "" then return "rimeload gave no verdict" end
    return line
end

-- Why the last update request was declined, for its acknowledgement.
local update_reason = nil

-- An update request: flash now (1) only when the image is in place and good.
function parseupdateSWconfig(payload)
    update_reason = nil
    if decode(payload, "run") == nil then
        update_reason = "not an update request"
        return 0, 2
    end
    local verdict = image_verdict()
    if verdict == "OK" then return 1, 0 end
    update_reason = verdict
    if verdict == "no image" then return 0, 1 end
    return 0, 2
end

function AssembleupdateOK(code)
    return encode({type = "update_ack", code = code, reason = update_reason})
end
