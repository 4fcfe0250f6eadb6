-- ostrel.lua: a sample script for the ostrel agent. It builds and parses
-- every cloud message as JSON (lua-cjson) and supplies the agent's settings
-- as globals. Installed as /usr/lib/lua/ostrel.lua.
--
-- Settings come from the environment when set (OSTREL_<NAME>), so a sandbox
-- or a test can point the agent at its own broker:
--   OSTREL_SN (AP0001: 1 to 64 letters, digits, '_', '.' or '-')
--                                 OSTREL_SERVER_IP (127.0.0.1)
--   OSTREL_SERVER_PORT (1883)     OSTREL_SERVER_KEEPLIVE (60)
--   OSTREL_SERVER_DELAY (0)       OSTREL_SERVER_INTERVAL (30)
--   OSTREL_SERVER_EVENTINTERVAL (60)  OSTREL_BIND_FLAG (1)
--   OSTREL_APMODE (0)             OSTREL_SERVER_TLS (0: 0 or false, 1 or true)
--   OSTREL_SERVER_CAFILE, OSTREL_SERVER_CERTFILE, OSTREL_SERVER_KEYFILE
--                                 (unset) TLS files, used when server_tls is
--                                 set: the CA the broker's certificate must
--                                 chain to (unset: the system's, /etc/ssl/certs),
--                                 and a client certificate and its key (PEM)
--                                 for a broker that asks for one
--   OSTREL_SERVER_SUB, OSTREL_SERVER_CONFIG, OSTREL_SERVER_EVENT,
--   OSTREL_SERVER_LOGGER, OSTREL_SERVER_REPLY, OSTREL_SCHEDULE_TOPIC (topics)
--   OSTREL_MODEL (QM4471R)        OSTREL_VERSION (V2.0)
--   OSTREL_HW_VERSION (V2.0)      OSTREL_RIMELOAD (rimeload; when the shell
--                                 does not find it, the one beside ostrel)
--   OSTREL_FIRMWARE (/tmp/firmware.img)  OSTREL_UPTIME_FILE (/proc/uptime)
-- An empty variable counts as unset. A number must be a whole number from 0
-- to 2147483647 in decimal digits, OSTREL_SERVER_TLS one of 1, true, 0 or
-- false: any other value stops the script's load with an error (the agent
-- prints "error VAR "VALUE" is not ..." and ends), so a mistyped "TRUE" or
-- "yes" never leaves the link in plain MQTT.
--
-- Topics (SN is the serial number):
--   ostrel/SN/down      server_sub: everything the cloud sends
--   ostrel/SN/config    server_config: join and configure requests
--   ostrel/SN/event     server_event: station events, station-info reports
--   ostrel/SN/logger    server_logger: heartbeats
--   ostrel/SN/reply     replies to requests
--   ostrel/SN/schedule  scheduled messages, unless the request names topics
--
-- Protocol: one JSON object per message. What the AP sends has a "type"
-- text; a request of the cloud has a "type" number 1 to 6 and an "id" that
-- the replies carry back. Every message holds "sn".
--   AP -> cloud  {"type":"join","model":..,"version":..,"reboot":n}     config
--   cloud -> AP  {"type":"join_resp","result":0,"image":0|1}            down
--   AP -> cloud  {"type":"config","model":..,"version":..}              config
--   cloud -> AP  {"type":"config_resp","result":0,"config":{..}}        down
--   AP -> cloud  {"type":"heartbeat","uptime":s,"stations":n}           logger
--   AP -> cloud  {"type":"station","event":"join"|"leave","mac":..,"ip":..,
--                 "hostname":..,"extra":..,"ssid":..,"radio":r,"wlan":w,
--                 "txbytes":..,"rxbytes":..,"txrate":..,"rxrate":..,
--                 "rssi":..,"uptime":..,"phyrate":..}                   event
--   AP -> cloud  {"type":"stainfo","uptime":s,"stations":[{"mac","ip",
--                 "hostname","ssid","radio","wlan","rssi"}..],"more":true?}  event
--   cloud -> AP  requests, on down:
--     1 run       {"type":1,"id":n,"schedule":{"times":t,"topics":[..]}?,
--                  "config":{..}?}  schedule: send t scheduled messages
--                  (t 1 to MAX_SCHEDULE_TIMES, default 1) on each topic
--                  (at most MAX_SCHEDULE_TOPICS, default the schedule
--                  topic); config: values to keep, null removes a key.
--                  A request that breaks a bound below is refused whole.
--     2 disconnect {"type":2,"id":n}  (the agent drops the link itself)
--     3 get       {"type":3,"id":n,"keys":[..]?}
--     4 download  {"type":4,"id":n,"upgrade":true|false}
--     5 upload    {"type":5,"id":n,"what":"status"|"config"|"stations"}
--     6 command   {"type":6,"id":n,"command":"echo TEXT"|"uptime"|"version"}
--   AP -> cloud  replies, on reply:
--     {"type":"ack","id":n,"request":1|4}          types 1 and 4, at once; for
--             a run request also "code":0 (accepted) or 1 (refused, nothing
--             of it applied) and "reason" (why, with code 1)
--     {"type":"get_resp","id":n,"values":{..},"unknown":[..]?}
--             unknown: the keys asked for that are not values, at most
--             MAX_UNKNOWN_KEYS of them; "(not a key name)" stands for a key
--             that is not a text of at most 64 bytes
--     {"type":"download_resp","id":n,"upgrade":bool,"image":bool,"reason":..?}
--             upgrade: the agent flashes the image now, which it does only
--             when the request asks for it and the image passes rimeload;
--             image: a regular file is in place; reason: why an asked
--             upgrade is not done ("no image", "not a regular file", or
--             rimeload's error line)
--     {"type":"upload_resp","id":n,"what":..,"code":0|1,"data":..}
--     {"type":"command_resp","id":n,"command":..,"code":0|1,"output":..}
--   AP -> cloud  {"type":"schedule","id":n,"seq":k,"times":t,"uptime":s}
--             on each topic of the schedule, once per scheduled send

local cjson = require "cjson"
-- "NaN", "Infinity" and hexadecimal are not JSON: refuse them.
if cjson.decode_invalid_numbers then cjson.decode_invalid_numbers(false) end

-- A text for a line: its first 40 bytes in quotes, anything but printable
-- ASCII shown as '?'.
local function shown(text)
    local cut = text:sub(1, 40):gsub("[^%w%p ]", "?")
    return '"' .. cut .. (#text > 40 and '..."' or '"')
end

-- The setting OSTREL_<name>: the default when unset or empty, else the
-- value, which must be of the default's kind; any other value is an error
-- of the script's load.
local function setting(name, default)
    local var = "OSTREL_" .. name
    local v = os.getenv(var)
    if v == nil or v == "" then return default end
    if type(default) == "number" then
        if not v:find("^%d+$") or #v > 10 or tonumber(v) > 2147483647 then
            error(var .. " " .. shown(v) .. " is not a whole number from 0 to 2147483647", 0)
        end
        return tonumber(v)
    end
    if type(default) == "boolean" then
        if v == "1" or v == "true" then return true end
        if v == "0" or v == "false" then return false end
        error(var .. " " .. shown(v) .. " is not 1, true, 0 or false", 0)
    end
    return v
end

-- The serial number names this AP's topics: a '/', '+' or '#' in it would
-- reach into other APs' topics.
SN = setting("SN", "AP0001")
if #SN > 64 or not SN:find("^[%w_.-]+$") then
    error("OSTREL_SN " .. shown(SN) .. " is not 1 to 64 letters, digits, '_', '.' or '-'", 0)
end
local prefix = "ostrel/" .. SN .. "/"

server_ip = setting("SERVER_IP", "127.0.0.1")
server_port = setting("SERVER_PORT", 1883)
server_keeplive = setting("SERVER_KEEPLIVE", 60)
server_delay = setting("SERVER_DELAY", 0)
server_interval = setting("SERVER_INTERVAL", 30)
server_eventinterval = setting("SERVER_EVENTINTERVAL", 60)
bind_flag = setting("BIND_FLAG", 1)
server_tls = setting("SERVER_TLS", false)
server_cafile = setting("SERVER_CAFILE", nil)
server_certfile = setting("SERVER_CERTFILE", nil)
server_keyfile = setting("SERVER_KEYFILE", nil)
server_sub = setting("SERVER_SUB", prefix .. "down")
server_config = setting("SERVER_CONFIG", prefix .. "config")
server_event = setting("SERVER_EVENT", prefix .. "event")
server_logger = setting("SERVER_LOGGER", prefix .. "logger")
server_reply = setting("SERVER_REPLY", prefix .. "reply")
schedule_topic = setting("SCHEDULE_TOPIC", prefix .. "schedule")
ApMode = setting("APMODE", 0)
-- 1 while a scheduled message is waiting for SCHEDULE_ON_MESSAGE.
schedule_queue = 0
-- Bounds of every call the agent makes into this script (0 or unset: 50
-- million instructions per call, 16 MiB in use), read once after loading.
-- SCRIPT_MAX_INSTRUCTIONS = 50000000 SCRIPT_MAX_MEMORY_KB = 16384

MODEL = setting("MODEL", "QM4471R")
VERSION = setting("VERSION", "V2.0")
HW_VERSION = setting("HW_VERSION", "V2.0")
RIMELOAD = setting("RIMELOAD", "rimeload")
FIRMWARE = setting("FIRMWARE", "/tmp/firmware.img")
UPTIME_FILE = setting("UPTIME_FILE", "/proc/uptime")

-- The station-info report and the heartbeat must fit the agent's
-- 2048-byte buffer; a longer station list is cut ("more":true).
MESSAGE_BUDGET = 2000

-- Bounds of what the cloud's requests may ask for and leave behind. A run
-- request beyond one is refused whole: its ack says why, and so does a
-- printed line ("run request N refused: REASON").
MAX_SCHEDULE_TOPICS = 8    -- topics of one schedule
MAX_SCHEDULE_TIMES = 10    -- messages of one schedule, on each topic
MAX_TOPIC_BYTES = 128      -- one scheduled topic, prefix included
MAX_CONFIG_KEYS = 64       -- keys of the configuration kept
MAX_CONFIG_BYTES = 4096    -- the configuration kept, as JSON
MAX_UNKNOWN_KEYS = 32      -- unknown keys named back in a get reply

local started = os.time()
-- What the cloud said during provisioning.
local session = {}
-- Online stations by MAC, from the agent's station events.
local stations = {}
-- The schedule a run request asked for: {id, times, seq, topics}.
local schedule = nil

-- Decodes a message into a table, or nil (not JSON, not an object, or
-- meant for another AP).
local function decode(text)
    local ok, msg = pcall(cjson.decode, text)
    if not ok or type(msg) ~= "table" then return nil end
    if msg.sn ~= nil and msg.sn ~= SN then return nil end
    return msg
end

-- A whole number that an int32 holds, or nil (NaN, infinities, fractions).
local function as_int(v)
    if type(v) ~= "number" or v ~= math.floor(v) then return nil end
    if v < -2147483648 or v > 2147483647 then return nil end
    return v
end

-- cjson writes an empty table as {}: an empty list is spliced in by hand.
local function encode(msg, list_key, list)
    msg.sn = SN
    if list_key == nil then return cjson.encode(msg) end
    if #list > 0 then
        msg[list_key] = list
        local text = cjson.encode(msg)
        msg[list_key] = nil
        return text
    end
    return cjson.encode(msg):sub(1, -2) .. ',"' .. list_key .. '":[]}'
end

-- The stations in MAC order, for reports that must read the same each time.
local function station_list()
    local macs = {}
    for mac in pairs(stations) do macs[#macs + 1] = mac end
    table.sort(macs)
    local list = {}
    for i, mac in ipairs(macs) do list[i] = stations[mac] end
    return list
end

local function station_count()
    local n = 0
    for _ in pairs(stations) do n = n + 1 end
    return n
end

-- A field the message gives: present and not null.
local function given(v)
    return v ~= nil and v ~= cjson.null
end

-- The configuration `changes` makes of `kept`, or nil and why not: changes
-- must be an object (a null value removes its key), and the result within
-- MAX_CONFIG_KEYS and MAX_CONFIG_BYTES.
local function merged_config(kept, changes)
    if type(changes) ~= "table" or #changes > 0 then return nil, "config is not an object" end
    local out = {}
    for k, v in pairs(kept or {}) do out[k] = v end
    for k, v in pairs(changes) do
        if v == cjson.null then out[k] = nil else out[k] = v end
    end
    local keys = 0
    for _ in pairs(out) do keys = keys + 1 end
    if keys > MAX_CONFIG_KEYS then
        return nil, "the configuration would hold " .. keys .. " keys, " .. MAX_CONFIG_KEYS ..
            " at most"
    end
    local ok, text = pcall(cjson.encode, out)
    if not ok then return nil, "config cannot be encoded" end
    if #text > MAX_CONFIG_BYTES then
        return nil, "the configuration would take " .. #text .. " bytes, " .. MAX_CONFIG_BYTES ..
            " at most"
    end
    return out
end

-- Provisioning ----------------------------------------------------------------

function APConnetOstrel()
    return 2
end

-- Nothing to fetch in the image step: go on to configure.
function APEnterImage()
    return 4
end

function AssembleAPJoinMsg()
    return encode({type = "join", model = MODEL, version = VERSION,
                   reboot = as_int(isReboot) or 0})
end

function APParseJoinResponseMessage(text)
    local msg = decode(text)
    if msg == nil or msg.type ~= "join_resp" then return end
    session.joined = (msg.result == 0)
    session.need_image = (msg.image == 1 or msg.image == true)
end

function IsNeedImage()
    return session.need_image and 1 or 0
end

function APConfigAssembleMsg()
    return encode({type = "config", model = MODEL, version = VERSION})
end

function APParseConfigureResponseMessage(text)
    local msg = decode(text)
    if msg == nil or msg.type ~= "config_resp" then return end
    session.configured = (msg.result == 0)
    if not given(msg.config) then return end
    local config, why = merged_config(nil, msg.config)
    if config == nil then
        print("configure response's config refused: " .. why)
    else
        session.config = config
    end
end

-- Run state -------------------------------------------------------------------

-- Seconds since boot, from the first figure of /proc/uptime, or nil.
local function uptime_file_seconds()
    local f = io.open(UPTIME_FILE, "r")
    if f == nil then return nil end
    local v = f:read("*n")
    f:close()
    if v ~= nil and v >= 0 and v < 2147483648 then return math.floor(v) end
end

-- Seconds since boot. The agent asks ten times a second; the file is read
-- at most once per second of the wall clock (os.time), so the figure may be
-- up to a second old, and a heartbeat period of N seconds may come out
-- between N - 1 and N + 1. A step of the wall clock only makes it read the
-- file again sooner.
local uptime_read_at, uptime_seconds = nil, 0
function getApUptime()
    local now = os.time()
    if now ~= uptime_read_at then
        uptime_read_at = now
        uptime_seconds = uptime_file_seconds() or (now - started)
    end
    return uptime_seconds
end

function AssembleOstrelHearbeat()
    return encode({type = "heartbeat", uptime = getApUptime(), stations = station_count()})
end

local function station_brief(s)
    return {mac = s.mac, ip = s.ip, hostname = s.hostname, ssid = s.ssid, radio = s.radio,
            wlan = s.wlan, rssi = s.rssi}
end

-- The online stations, as many as fit MESSAGE_BUDGET.
function StainfoReport()
    local msg = {type = "stainfo", uptime = getApUptime()}
    local taken = {}
    local text = encode(msg, "stations", taken)
    for _, s in ipairs(station_list()) do
        taken[#taken + 1] = station_brief(s)
        local candidate = encode(msg, "stations", taken)
        if #candidate > MESSAGE_BUDGET then
            taken[#taken] = nil
            msg.more = true
            return encode(msg, "stations", taken)
        end
        text = candidate
    end
    return text
end

local EVENTS = {[1] = "join", [2] = "leave"}

function handleNetlinkInfo(kind, mac, hostname, extra, radioid, staip, txbytes, rxbytes, txrate,
                           rxrate, rssi, uptime, ssid, phyrate, wlanid)
    local s = {
        event = EVENTS[kind] or tostring(kind), mac = mac, hostname = hostname, extra = extra,
        radio = radioid, ip = staip, txbytes = txbytes, rxbytes = rxbytes, txrate = txrate,
        rxrate = rxrate, rssi = rssi, uptime = uptime, ssid = ssid, phyrate = phyrate,
        wlan = wlanid,
    }
    if kind == 1 then
        stations[mac] = s
    elseif kind == 2 then
        stations[mac] = nil
    end
    local msg = {type = "station"}
    for k, v in pairs(s) do msg[k] = v end
    return encode(msg)
end

-- The request type of a message: 1 to 6, or 0 for anything else (not JSON,
-- another AP's, no such type). Never raises.
function APRunMessageType(text)
    local msg = decode(text)
    if msg == nil then return 0 end
    local t = as_int(msg.type)
    if t == nil or t < 1 or t > 6 then return 0 end
    return t
end

local function request(text)
    return decode(text) or {}
end

-- Why a topic may not carry scheduled messages, or nil. A schedule stays
-- within this AP's own topics: never another AP's or the broker's ('$'),
-- never a wildcard (the library refuses it), never a ';' (the agent's
-- separator), and not the topic the AP takes its requests from (a message
-- retained there would come back as a request).
local function topic_fault(t)
    if type(t) ~= "string" then return "a topic is not a text" end
    local name = "topic " .. shown(t)
    if t:find("[+#]") then return name .. " has a wildcard (+ or #)" end
    if t:sub(1, 1) == "$" then return name .. " starts with $" end
    if #t <= #prefix or t:sub(1, #prefix) ~= prefix then
        return name .. " is not under " .. prefix
    end
    if #t > MAX_TOPIC_BYTES then
        return name .. " is longer than " .. MAX_TOPIC_BYTES .. " bytes"
    end
    if t:find("[^%w_./-]") then
        return name .. " has a character other than letters, digits, '_', '.', '/' or '-'"
    end
    if t == server_sub then return name .. " is where the AP takes its requests" end
end

-- The schedule `s` asks for, {times, topics} (topics ';'-separated), or nil
-- and why not.
local function parse_schedule(s)
    if type(s) ~= "table" or #s > 0 then return nil, "schedule is not an object" end
    local times = 1
    if given(s.times) then
        times = as_int(s.times)
        if times == nil or times < 1 or times > MAX_SCHEDULE_TIMES then
            return nil, "times is not a whole number from 1 to " .. MAX_SCHEDULE_TIMES
        end
    end
    local list = s.topics
    if not given(list) then list = {} end
    if type(list) ~= "table" or (#list == 0 and next(list) ~= nil) then
        return nil, "topics is not a list"
    end
    if #list > MAX_SCHEDULE_TOPICS then
        return nil, "the schedule names " .. #list .. " topics, " .. MAX_SCHEDULE_TOPICS ..
            " at most"
    end
    for _, t in ipairs(list) do
        local why = topic_fault(t)
        if why then return nil, why end
    end
    if #list == 0 then return {times = times, topics = schedule_topic} end
    return {times = times, topics = table.concat(list, ";")}
end

-- What a run request asks for, {config?, schedule?}, or nil and why it is
-- refused. Nothing is applied here.
local function run_request(msg)
    local plan = {}
    if given(msg.config) then
        local why
        plan.config, why = merged_config(session.config, msg.config)
        if plan.config == nil then return nil, why end
    end
    if given(msg.schedule) then
        local why
        plan.schedule, why = parse_schedule(msg.schedule)
        if plan.schedule == nil then return nil, why end
    end
    return plan
end

-- The acknowledgement of a run (1) or download (4) request; a run request's
-- says whether it is taken.
function APPareseRunTypeOne(text)
    local msg = request(text)
    local ack = {type = "ack", id = as_int(msg.id), request = as_int(msg.type)}
    if ack.request == 1 then
        local plan, why = run_request(msg)
        ack.code = plan and 0 or 1
        ack.reason = why
    end
    return encode(ack), server_reply
end

-- "1 topic", "3 topics".
local function counted(n, noun)
    return n .. " " .. noun .. (n == 1 and "" or "s")
end

-- Applies a run request: new configuration values, a schedule. One line
-- tells of a refused request or a schedule taken.
function APParseRunResponseMessage(text)
    local msg = request(text)
    local plan, why = run_request(msg)
    local id = as_int(msg.id)
    local name = "run request" .. (id and " " .. id or "")
    if plan == nil then
        print(name .. " refused: " .. why)
        return
    end
    if plan.config then session.config = plan.config end
    if plan.schedule then
        local s = plan.schedule
        local _, semicolons = s.topics:gsub(";", "")
        schedule = {id = id, times = s.times, seq = 0, topics = s.topics}
        schedule_queue = 1
        print(name .. ": schedule of " .. counted(s.times, "message") .. " on " ..
              counted(semicolons + 1, "topic"))
    end
end

-- One scheduled message and the topics it goes on; the queue empties after
-- the schedule's last message.
function SCHEDULE_ON_MESSAGE()
    if schedule == nil then
        schedule_queue = 0
        return nil, nil
    end
    schedule.seq = schedule.seq + 1
    local text = encode({type = "schedule", id = schedule.id, seq = schedule.seq,
                         times = schedule.times, uptime = getApUptime()})
    local topics = schedule.topics
    if schedule.seq >= schedule.times then
        schedule = nil
        schedule_queue = 0
    end
    return text, topics
end

local function status_values()
    return {sn = SN, model = MODEL, version = VERSION, uptime = getApUptime(),
            stations = station_count(), bind_flag = bind_flag, apmode = ApMode,
            server_interval = server_interval, server_eventinterval = server_eventinterval,
            joined = session.joined == true, configured = session.configured == true}
end

-- Stands in a get reply for a key that is not a name (a number, a list,
-- an object, a long text): the key itself is never turned into text.
local NOT_A_KEY = "(not a key name)"

-- The values the request names (all of them when it names none); the
-- first MAX_UNKNOWN_KEYS names it asks for in vain are named back.
function setGet_callback(text)
    local msg = request(text)
    local all = status_values()
    local reply = {type = "get_resp", id = as_int(msg.id)}
    if type(msg.keys) ~= "table" or #msg.keys == 0 then
        reply.values = all
        return encode(reply), server_reply
    end
    local values, unknown = {}, {}
    for _, key in ipairs(msg.keys) do
        if type(key) == "string" and all[key] ~= nil then
            values[key] = all[key]
        elseif #unknown < MAX_UNKNOWN_KEYS then
            local named = type(key) == "string" and #key <= 64
            unknown[#unknown + 1] = named and key or NOT_A_KEY
        end
    end
    reply.values = values  -- cjson writes an empty table as {}
    if #unknown > 0 then reply.unknown = unknown end
    return encode(reply), server_reply
end

-- One shell word holding `s` exactly, whatever it contains.
local function sh_quote(s)
    return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- What is at FIRMWARE: "no image", "not a regular file" (a link, FIFO,
-- directory or device: only a plain file is flashed), else "present" or,
-- with `check`, rimeload's verdict for this board: "OK" or its error line
-- (rimeload deletes a bad image). The shell looks at the path without
-- opening it: io.open would wait for ever on a FIFO. rimeload is RIMELOAD
-- when the shell finds it, else the one beside the agent's own program.
-- After a flag of 1 the agent moves /tmp/firmware.img (FIRMWARE must name
-- it) out of /tmp and flashes it only when it is the very file checked here,
-- root's own and writable by nobody else; else it sends no reply.
local function image_state(check)
    local last = 'else echo present; fi'
    if check then
        last = "else r=" .. sh_quote(RIMELOAD) .. "; " ..
            'command -v "$r" >/dev/null 2>&1 || ' ..
            'r="$(dirname "$(readlink /proc/$PPID/exe)")/rimeload"; ' ..
            '"$r" -H ' .. sh_quote(HW_VERSION) .. " -n " .. sh_quote(MODEL) ..
            ' -f "$f" 2>/dev/null; fi'
    end
    local p = io.popen("f=" .. sh_quote(FIRMWARE) .. "; " ..
        'if [ -L "$f" ] || { [ -e "$f" ] && [ ! -f "$f" ]; }; then echo "not a regular file"; ' ..
        'elif [ ! -e "$f" ]; then echo "no image"; ' .. last)
    if p == nil then return "cannot run the image check" end
    local line = (p:read("*a") or ""):match("^[^\n]*")
    p:close()
    if line == "" then return "rimeload gave no verdict" end
    return line
end

-- A download: the image is expected at FIRMWARE already. The flag asks the
-- agent to flash it and end, only when the request says "upgrade" and the
-- image passes rimeload.
function setDownload_callback(text)
    local msg = request(text)
    local asked = msg.upgrade == true or msg.upgrade == 1
    local state = image_state(asked)
    local flash = asked and state == "OK"
    local reply = {type = "download_resp", id = as_int(msg.id), upgrade = flash,
                   image = state == "OK" or state == "present"}
    if asked and not flash then reply.reason = state end
    return encode(reply), server_reply, flash and 1 or 0
end

function setUpload_callback(text)
    local msg = request(text)
    local what = type(msg.what) == "string" and msg.what or "status"
    local reply = {type = "upload_resp", id = as_int(msg.id), what = what, code = 0}
    if what == "status" then
        reply.data = status_values()
    elseif what == "config" then
        reply.data = session.config or {}
    elseif what == "stations" then
        return encode(reply, "data", station_list()), server_reply
    else
        reply.code = 1
    end
    return encode(reply), server_reply
end

local COMMANDS = {
    uptime = function() return tostring(getApUptime()) end,
    version = function() return VERSION end,
}

-- A command of the cloud: "echo TEXT", "uptime" or "version"; nothing is
-- run through the shell.
function setCommand_callback(text)
    local msg = request(text)
    local command = msg.command
    local reply = {type = "command_resp", id = as_int(msg.id), code = 1,
                   output = "unknown command"}
    if type(command) == "string" then
        reply.command = command
        local echoed = command == "echo" and "" or command:match("^echo%s+(.*)$")
        if echoed ~= nil then
            reply.code, reply.output = 0, echoed
        elseif COMMANDS[command] ~= nil then
            reply.code, reply.output = 0, COMMANDS[command]()
        end
    end
    return encode(reply), server_reply
end
