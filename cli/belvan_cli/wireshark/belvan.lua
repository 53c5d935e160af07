-- belvan: frames of an RS-485 bus, as `belvan monitor --pcapng` captures them.
--
-- Each packet is one frame as it came on the line (END padding and escapes
-- included), behind an exported-PDU header that names this dissector. The
-- monitor has paired requests and answers by the link's rules, and the
-- capture says so in each packet's direction: host to bus, a request; bus
-- to host, the answer to the request before it; none, a stray frame that
-- came while no request waited (a late answer, babble, noise), which also
-- has a comment that says why. The first pass pairs them; `tshark -2` (or
-- Wireshark's view once loaded) shows the answer on the request too.
--
-- The framing is SLIP (END 0xC0, ESC 0xDB, ESC_END 0xDC, ESC_ESC 0xDD), the
-- CRC-8 has polynomial 0x07, initial value 0, no reflection, no final XOR.
-- Written for Lua 5.2 (bit32), which Wireshark 4.0 embeds.

local belvan = Proto("belvan", "belvan RS-485 bus")

local END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
local MAX_FRAME = 128 -- the link's receive buffer, in wire bytes
local BABBLE_ENDS = 2 -- more END bytes than this before a frame: a device babbles

local SIGNALS = {
    [0x87] = { "ACK", "Successful data transmission" },
    [0xA5] = { "NOD", "Required data are not ready" },
    [0xB4] = { "ACN", "This command does not exist" },
    [0xC3] = { "ACY", "Acknowledgement of existing command" },
    [0xD2] = { "ACW", "Command can't be executed now" },
    [0x84] = { "DSC", "Module doesn't respond" },
    [0x96] = { "NAK", "Broken packet was received" },
    [0x86] = { "COL", "Transmission error or packets collision" },
    [0x90] = { "UND", "Unexpected data instead of signal" },
    [0x83] = { "EER", "General exchange error" },
}

local f = belvan.fields
f.direction = ProtoField.uint8("belvan.direction", "Direction", base.DEC, { [0] = "host to bus", [1] = "bus to host" })
f.kind = ProtoField.string("belvan.kind", "Kind")
f.role = ProtoField.string("belvan.role", "Role")
f.raw = ProtoField.bytes("belvan.raw", "Wire bytes")
f.padding = ProtoField.uint16("belvan.padding", "END bytes before the frame")
f.unescaped = ProtoField.bytes("belvan.unescaped", "Unescaped")
f.address = ProtoField.uint8("belvan.address", "Address", base.DEC)
f.command = ProtoField.uint8("belvan.command", "Command id", base.HEX)
f.header = ProtoField.bytes("belvan.header", "Header")
f.arguments = ProtoField.bytes("belvan.arguments", "Arguments")
f.data = ProtoField.bytes("belvan.data", "Data")
f.length = ProtoField.uint16("belvan.length", "Length of arguments or data")
f.crc = ProtoField.uint8("belvan.crc", "CRC-8", base.HEX)
f.crc_status = ProtoField.uint8("belvan.crc.status", "CRC status", base.DEC, { [0] = "Bad", [1] = "Good" })
f.signal = ProtoField.string("belvan.signal", "Signal")
f.signal_code = ProtoField.uint8("belvan.signal.code", "Signal code", base.HEX)
f.meaning = ProtoField.string("belvan.signal.meaning", "Meaning")
f.time = ProtoField.relative_time("belvan.time", "Answer time since the request's end")
f.outcome = ProtoField.string("belvan.outcome", "Outcome")
f.damage = ProtoField.string("belvan.damage", "Damage")
f.request_in = ProtoField.framenum("belvan.request_in", "Request in", base.NONE, frametype.REQUEST)
f.response_in = ProtoField.framenum("belvan.response_in", "Answer in", base.NONE, frametype.RESPONSE)
f.late_for = ProtoField.framenum("belvan.late_for", "Late answer to", base.NONE, frametype.REQUEST)

local e = {
    crc = ProtoExpert.new("belvan.crc.bad", "CRC failure", expert.group.CHECKSUM, expert.severity.ERROR),
    over_long = ProtoExpert.new("belvan.over_long", "Frame over 128 bytes", expert.group.MALFORMED,
        expert.severity.ERROR),
    broken_off = ProtoExpert.new("belvan.broken_off", "Frame without END", expert.group.MALFORMED,
        expert.severity.ERROR),
    short = ProtoExpert.new("belvan.short", "Answer too short", expert.group.MALFORMED, expert.severity.ERROR),
    unknown_signal = ProtoExpert.new("belvan.signal.unknown", "No such signal", expert.group.MALFORMED,
        expert.severity.WARN),
    silence = ProtoExpert.new("belvan.silence", "Silence beyond 10 ms", expert.group.SEQUENCE, expert.severity.WARN),
    babble = ProtoExpert.new("belvan.babble", "Babble", expert.group.PROTOCOL, expert.severity.WARN),
    late = ProtoExpert.new("belvan.late", "Late answer", expert.group.SEQUENCE, expert.severity.WARN),
    no_frame = ProtoExpert.new("belvan.no_frame", "No frame", expert.group.MALFORMED, expert.severity.WARN),
    time_order = ProtoExpert.new("belvan.time.order", "Answer stamped before its request", expert.group.SEQUENCE,
        expert.severity.WARN),
    signal = ProtoExpert.new("belvan.signal.note", "Signal", expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
belvan.experts = { e.crc, e.over_long, e.broken_off, e.short, e.unknown_signal, e.silence, e.babble, e.late, e.signal,
    e.no_frame, e.time_order }

local comment_field = Field.new("frame.comment") -- with a tree only: it names a stray frame's reason

-- -- the frame -------------------------------------------------------------

local CRC_TABLE = {}
for value = 0, 255 do
    local crc = value
    for _ = 1, 8 do
        if crc >= 0x80 then
            crc = bit32.band(bit32.bxor(crc * 2, 0x07), 0xFF)
        else
            crc = bit32.band(crc * 2, 0xFF)
        end
    end
    CRC_TABLE[value] = crc
end

local function crc8(bytes, first, last)
    local crc = 0
    for i = first, last do
        crc = CRC_TABLE[bit32.bxor(crc, bytes[i])]
    end
    return crc
end

-- The content of a body without its END, decoded as leniently as the link
-- decodes it: an ESC before anything but ESC_END or ESC_ESC is dropped and
-- stays pending until the next ESC_END or ESC_ESC.
local function unescape(bytes, first, last)
    local out, escaped = {}, false
    for i = first, last do
        local b = bytes[i]
        if b == ESC then
            escaped = true
        elseif b == ESC_END then
            out[#out + 1] = escaped and END or ESC_END
            escaped = false
        elseif b == ESC_ESC then
            out[#out + 1] = escaped and ESC or ESC_ESC
            escaped = false
        else
            out[#out + 1] = b
        end
    end
    return out
end

local function hex(bytes, first, last)
    local parts = {}
    for i = first or 1, last or #bytes do
        parts[#parts + 1] = string.format("%02x", bytes[i])
    end
    return table.concat(parts, " ")
end

local function signal_label(code)
    return SIGNALS[code] and SIGNALS[code][1] or string.format("0x%02x", code)
end

-- What a frame's bytes are. kind: "signal", "good", "broken" (CRC failure
-- or nothing left), "over-long" (no END within 128 bytes), "fragment"
-- (bytes without END, then a pause) or "no frame" (no bytes, or END bytes
-- alone, fewer than would fill the 128). ``counted``: whether END padding
-- counts toward the 128, as it does for the link while a request waits.
local function read_frame(tvb, counted)
    local wire = {}
    for i = 0, tvb:len() - 1 do
        wire[#wire + 1] = tvb(i, 1):uint()
    end
    local frame = { wire = wire, padding = 0, content = {} }
    while frame.padding < #wire and wire[frame.padding + 1] == END do
        frame.padding = frame.padding + 1
    end
    local held = counted and #wire or #wire - frame.padding
    if frame.padding == #wire then
        -- END bytes alone begin no frame; the link waits on, until they fill its buffer.
        frame.kind = (counted and #wire >= MAX_FRAME) and "over-long" or "no frame"
        return frame
    end
    if wire[#wire] ~= END then
        frame.kind = held >= MAX_FRAME and "over-long" or "fragment"
        return frame
    end
    if held > MAX_FRAME then
        -- The END came too late: the link gave up at its 128th byte.
        frame.kind = "over-long"
        return frame
    end
    frame.content = unescape(wire, frame.padding + 1, #wire - 1)
    local content = frame.content
    if #content == 1 and content[1] >= 0x81 then
        frame.kind = "signal"
    elseif #content == 0 or crc8(content, 1, #content) ~= 0 then
        frame.kind = "broken"
    else
        frame.kind = "good"
    end
    return frame
end

local function over_long_damage(frame)
    if frame.padding == 0 then
        return "over-long answer (128 bytes without END)"
    elseif frame.padding == #frame.wire then
        return "128 END bytes and no answer"
    end
    return string.format("no whole answer within 128 bytes (%d END bytes first)", frame.padding)
end

local function no_frame_text(frame)
    if #frame.wire == 0 then
        return "empty packet: no frame"
    end
    return string.format("%d END bytes and no frame", #frame.wire)
end

-- What the link reports for a request and the answer it got (nil:
-- silence): the outcome ("value", a signal's abbreviation, "DSC", "EER")
-- and the damage, in the words of `belvan monitor`.
local function verdict(request, answer)
    local damage = {}
    if request.kind == "broken" then
        damage[#damage + 1] = "request CRC failure"
    end
    if answer == nil then
        return "DSC", damage
    end
    local kind = answer.kind
    if kind == "no frame" then
        damage[#damage + 1] = no_frame_text(answer)
        return "DSC", damage
    elseif kind == "good" and #answer.content >= 3 then
        return "value", damage
    elseif kind == "signal" then
        if not SIGNALS[answer.content[1]] then
            damage[#damage + 1] = "no such signal"
        end
        return signal_label(answer.content[1]), damage
    elseif kind == "good" then
        damage[#damage + 1] = "answer too short for a header and a CRC"
    elseif kind == "broken" then
        damage[#damage + 1] = "answer CRC failure"
    elseif kind == "over-long" then
        damage[#damage + 1] = over_long_damage(answer)
    else
        damage[#damage + 1] = string.format("answer broke off after %d bytes", #answer.wire - answer.padding)
        return "DSC", damage
    end
    return "EER", damage
end

-- -- the exchanges, worked out in the first pass -------------------------------

local state -- per capture: frame number -> what is known of it
local pending -- the request that waits for its answer
local last_silent -- the request that met silence, while nothing else has come since

local function reset()
    state, pending, last_silent = {}, nil, nil
end
reset()
belvan.init = reset -- before each (re)load of a capture

local function place(number, p2p_dir)
    local info = state[number]
    if info then
        return info -- seen in the first pass
    end
    info = {}
    state[number] = info
    if p2p_dir == 0 then
        info.role = "request"
        if pending then
            state[pending].silent = true
            last_silent = pending
        else
            last_silent = nil
        end
        pending = number
    elseif pending and p2p_dir == 1 then
        info.role = "answer"
        info.request = pending
        state[pending].answer = number
        pending, last_silent = nil, nil
    else
        info.role = "stray"
        if pending then
            state[pending].silent = true
            last_silent = pending
            pending = nil
        end
        info.late_for = last_silent
        last_silent = nil
    end
    return info
end

-- A time of either sign: its seconds and nanoseconds carry the same sign,
-- as Wireshark shows a relative time (-0.5 s is 0 s and -500,000,000 ns).
local function nstime(seconds)
    local size = math.abs(seconds)
    local whole = math.floor(size)
    local nanoseconds = math.floor((size - whole) * 1e9 + 0.5)
    if nanoseconds >= 1000000000 then
        whole, nanoseconds = whole + 1, nanoseconds - 1000000000
    end
    if seconds < 0 then
        return NSTime.new(-whole, -nanoseconds)
    end
    return NSTime.new(whole, nanoseconds)
end

-- -- the tree ------------------------------------------------------------------

function belvan.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "belvan"
    local number = pinfo.number
    local comment_info = comment_field()
    local comment = comment_info and comment_info.value or nil
    local info = place(number, pinfo.p2p_dir)
    if info.time == nil then -- in the first pass, before any time reference is set
        info.time = pinfo.rel_ts -- seconds from the first packet: a double that keeps nanoseconds
    end

    local request_info = info.role == "answer" and state[info.request] or nil
    local frame = read_frame(tvb, info.role == "answer")
    info.frame = frame
    local tree = root:add(belvan, tvb(), "belvan RS-485 frame")
    if pinfo.p2p_dir == 0 or pinfo.p2p_dir == 1 then
        tree:add(f.direction, pinfo.p2p_dir):set_generated()
    end
    tree:add(f.role, info.role):set_generated()
    local kind = "broken"
    if frame.kind == "signal" then
        kind = "signal"
    elseif frame.kind == "good" and info.role == "request" then
        kind = "request"
    elseif frame.kind == "good" and #frame.content >= 3 then
        kind = "data answer" -- two header bytes and the CRC at least
    end
    tree:add(f.kind, kind):set_generated()
    tree:add(f.raw, tvb())
    if frame.padding > 0 then
        local padding = tree:add(f.padding, tvb(0, frame.padding), frame.padding)
        if frame.padding > BABBLE_ENDS and frame.padding < #frame.wire then
            padding:add_proto_expert_info(e.babble, string.format("%d END bytes before the frame: a device babbles",
                frame.padding))
        end
    end

    local content = frame.content
    if frame.kind == "no frame" then
        local text = no_frame_text(frame)
        tree:add_proto_expert_info(e.no_frame, text)
        if info.role == "stray" then
            tree:add(f.damage, text):set_generated()
        end
    elseif frame.kind == "over-long" or frame.kind == "fragment" then
        local text
        if frame.kind == "over-long" then
            text = over_long_damage(frame)
            if info.role == "request" then
                text = string.format("over-long request (%d bytes; the link sends at most 128)", #frame.wire)
            elseif info.role ~= "answer" then
                text = string.format("over-long frame outside an exchange (%d bytes without END)", #frame.wire)
            end
            tree:add_proto_expert_info(e.over_long, text)
            if info.role == "stray" or frame.padding == #frame.wire then
                tree:add_proto_expert_info(e.babble, "bytes that nobody asked for: a device babbles")
            end
        else
            text = string.format("%d bytes without END", #frame.wire - frame.padding)
            tree:add_proto_expert_info(e.broken_off, text)
            if info.role ~= "answer" then
                tree:add_proto_expert_info(e.babble, "bytes outside an exchange: a device babbles")
            end
        end
        if info.role == "stray" then -- else the exchange's damage says it below
            tree:add(f.damage, text):set_generated()
        end
    else
        -- The decoded bytes are a data source of their own, so that every
        -- field below points at its bytes.
        local decoded = #content > 0 and ByteArray.new(hex(content)):tvb("Unescaped") or nil
        local n = #content
        if decoded then
            tree:add(f.unescaped, decoded())
        end
        if frame.kind == "signal" then
            local code = content[1]
            tree:add(f.signal, decoded(0, 1), signal_label(code))
            tree:add(f.signal_code, decoded(0, 1))
            if SIGNALS[code] then
                tree:add(f.meaning, SIGNALS[code][2]):set_generated()
                tree:add_proto_expert_info(e.signal, SIGNALS[code][1] .. ": " .. SIGNALS[code][2])
            else
                tree:add_proto_expert_info(e.unknown_signal, string.format("no such signal: 0x%02x", code))
            end
        elseif decoded then
            if info.role == "request" then
                tree:add(f.address, decoded(0, 1))
                if n >= 3 then
                    tree:add(f.command, decoded(1, 1))
                    if n > 3 then
                        tree:add(f.arguments, decoded(2, n - 3))
                    end
                    tree:add(f.length, n - 3):set_generated()
                end
            elseif n >= 3 then
                tree:add(f.header, decoded(0, 2))
                if n > 3 then
                    tree:add(f.data, decoded(2, n - 3))
                end
                tree:add(f.length, n - 3):set_generated()
            elseif frame.kind == "good" and info.role == "answer" then
                tree:add_proto_expert_info(e.short, "answer too short for a header and a CRC")
            end
            local crc = content[n]
            local good = frame.kind == "good"
            tree:add(f.crc, decoded(n - 1, 1))
            tree:add(f.crc_status, good and 1 or 0):set_generated()
            if not good then
                tree:add_proto_expert_info(e.crc, string.format("CRC failure: 0x%02x, expected 0x%02x", crc,
                    crc8(content, 1, n - 1)))
            end
        else
            tree:add(f.crc_status, 0):set_generated()
            tree:add_proto_expert_info(e.crc, "CRC failure: nothing left after decoding")
        end
    end

    -- The exchange, where the pairing knows it.
    local request, answer_number = nil, nil
    if info.role == "request" then
        request, answer_number = info, info.answer
        if answer_number then
            tree:add(f.response_in, answer_number):set_generated()
        end
    elseif info.role == "answer" then
        request, answer_number = request_info, number
        tree:add(f.request_in, info.request):set_generated()
    end
    local summary
    if request and request.frame then
        local answer = answer_number and state[answer_number] or nil
        if answer and not answer.frame then
            answer = nil -- not dissected yet: the first pass of a request
        end
        local outcome, damage = verdict(request.frame, answer and answer.frame)
        local known = answer ~= nil or request.silent or pinfo.visited
        if known then
            tree:add(f.outcome, outcome):set_generated()
            for _, text in ipairs(damage) do
                tree:add(f.damage, text):set_generated()
            end
            if answer then
                local seconds = answer.time - request.time
                local item = tree:add(f.time, nstime(seconds))
                item:set_generated()
                if seconds < 0 then
                    item:add_proto_expert_info(e.time_order, string.format(
                        "answer stamped %.9f s before its request: the capture's clock went back", -seconds))
                end
            elseif info.role == "request" then
                tree:add_proto_expert_info(e.silence, "no answer within 10 ms (DSC)")
            end
            local notes = { table.unpack(damage) }
            summary = outcome
            if outcome == "value" then
                local data = answer.frame.content
                summary = #data > 3 and "value " .. hex(data, 3, #data - 1) or "value (no data)"
            elseif answer == nil then
                table.insert(notes, 1, "silence")
            end
            if #notes > 0 then
                summary = summary .. " (" .. table.concat(notes, "; ") .. ")"
            end
        end
    elseif info.role == "stray" and info.late_for and (frame.kind == "signal" or frame.kind == "good") then
        tree:add(f.late_for, info.late_for):set_generated()
        tree:add_proto_expert_info(e.late, string.format(
            "came after the link had given up on frame %d (DSC): a slow module or an adapter that holds bytes back",
            info.late_for))
    end

    -- Columns.
    local address = (info.role == "request" and #content > 0) and content[1]
        or (request_info and request_info.frame and #request_info.frame.content > 0
            and request_info.frame.content[1])
    local module = address and ("module " .. address) or "bus"
    if info.role == "request" then
        pinfo.cols.src, pinfo.cols.dst = "host", module
    elseif info.role == "answer" then
        pinfo.cols.src, pinfo.cols.dst = module, "host"
    else
        pinfo.cols.src, pinfo.cols.dst = "line", "nobody asked"
    end
    local text
    if info.role == "request" then
        text = "Request " .. (#content > 1 and hex(content, 1, #content - 1) or "(empty)")
        if frame.kind ~= "good" then
            text = text .. " [" .. frame.kind .. "]"
        end
    elseif info.role == "answer" then
        text = "Answer"
    else
        text = "Stray"
        if comment then
            text = text .. " (" .. comment:sub(8) .. ")"
        end
    end
    if summary then
        text = text .. " -> " .. summary
    elseif frame.kind == "signal" then
        text = text .. " " .. signal_label(content[1])
    end
    pinfo.cols.info = text
end
