/*
 * Turns what a probed script gave back into findings. check_global, check_presence and check_call
 * each fill a Findings list for one named global or function, and the value helpers judge each
 * value by how its rule says the agent reads it: as a number, a text or a boolean. Errors mark
 * what the agent would refuse or misread, and notes mark a conversion or a command worth knowing.
 * reading puts one result into the few words the report shows.
 */
#include "checks.h"

#include <string>

#include "topic_list.h"

namespace scriptcheck {
namespace {

// Every finding shares one subject, the global's or function's name; take moves the list out.
class Findings {
  public:
    explicit Findings(std::string subject) : subject_(std::move(subject)) {}
    void error(const std::string &text) { out_.push_back({Severity::kError, subject_, text}); }
    void note(const std::string &text) { out_.push_back({Severity::kNote, subject_, text}); }
    std::vector<Finding> take() { return std::move(out_); }

  private:
    std::string subject_;
    std::vector<Finding> out_;
};

// "a table", "an integer": the value's type for a sentence.
std::string a_type(const Value &v) {
    // An empty type counts as starting with a consonant and gives "a ".
    const char first = v.type.empty() ? 'x' : v.type[0];
    const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
    return (vowel ? "an " : "a ") + v.type;
}

// A short, printable piece of a text for a finding.
std::string excerpt(const std::string &text) {
    constexpr std::size_t kMost = 60;
    std::string out;
    // Bytes outside printable ASCII, including any at or above 0x80, become '.'; a 70-byte text
    // gives 60 characters followed by "...".
    for (char c : text.substr(0, kMost)) out += (c >= 0x20 && c < 0x7f) ? c : '.';
    return text.size() > kMost ? out + "..." : out;
}

bool whole(const Value &v) {
    // Judged on the text as the script gave it: "3.0" and "1e2" count as not whole even though
    // their values are, and the 'n' catches nan and inf.
    return v.text.find_first_of(".eEn") == std::string::npos;  // no fraction, exponent, nan/inf
}

// Whether 0 is an answer of its own for this use (not accepted, ignore, no
// flash), so that a script may give nothing for it.
bool zero_answers(Use use) {
    // For these uses 0 has a meaning of its own, so nil read as 0 is only a note; for other uses a
    // nil fails the type test below as an error.
    return use == Use::kAccepted || use == Use::kRunType || use == Use::kMessageType ||
           use == Use::kUpgradeFlag || use == Use::kAction;
}

// `what`: "it", "result 2": the subject of the sentences below.
void check_number(const ValueRule &rule, const Value &v, const std::string &what, Findings &f) {
    const std::string n = std::to_string(v.number);
    // The type is judged first and the range by use after, so the text "70000" as a port gets a
    // note and an error.
    if (v.type == "nil" && zero_answers(rule.use)) {
        f.note(what + " is nil, read as 0");
    } else if (v.type != "number") {
        if (v.numeric)
            f.note(what + " is the text \"" + excerpt(v.text) + "\", read as " + n);
        else
            f.error(what + " is " + a_type(v) + " where the agent reads a number: it reads 0");
    } else if (!whole(v)) {
        f.note(what + " is " + v.text + ", read as " + n);
    }
    switch (rule.use) {
        case Use::kCount:
            // A count must be at least 1; rule.meaning says what goes wrong below that.
            if (v.number <= 0) f.error(what + " reads as " + n + ": " + rule.meaning);
            break;
        case Use::kPort:
            if (v.number < 1 || v.number > 65535) f.error(what + " reads as " + n + ": not a port");
            break;
        case Use::kNextState:
            if (v.number < 1 || v.number > 6)
                f.error(what + " reads as " + n + ": not a state (1 to 6)");
            break;
        default:
            break;
    }
}

void check_text(const ValueRule &rule, const Value &v, const std::string &what, Findings &f) {
    // A value that is not bytes is reported once, with the consequence for a topic or a text, and
    // no further test is made.
    if (!v.is_bytes) {
        if (rule.use == Use::kTopic || rule.use == Use::kTopicList)
            f.error(what + " is " + a_type(v) + " where the agent takes a topic: nothing is sent");
        else
            f.error(what + " is " + a_type(v) +
                    " where the agent takes a text: it reads it as empty");
        return;
    }
    // A number counts as bytes, so it goes on to the size and topic tests as its text.
    if (v.type == "number") f.note(what + " is a number, taken as the text \"" + v.text + "\"");
    // A limit of 0 means no limit.
    if (rule.limit > 0 && v.text.size() > rule.limit)
        f.error(what + " is " + std::to_string(v.text.size()) + " bytes, over the " +
                std::to_string(rule.limit) + " the agent takes: " + rule.meaning);
    if (rule.use == Use::kTopic && v.text.empty()) f.error(what + " is an empty topic");
    if (rule.use == Use::kTopicList && split_topics(v.text).empty())
        f.error(what + " names no topic: the message goes nowhere");
}

void check_boolean(const Value &v, const std::string &what, Findings &f) {
    if (v.type == "nil" || v.type == "boolean") return;
    // Only nil and false are false here, so a 0 or a "false" meant as falsehood is an error, and
    // any other value is only noted as true.
    if (v.text == "0" || v.text == "false")
        f.error(what + " is " + a_type(v) + " \"" + v.text +
                "\", which reads as true (only nil and false are false)");
    else
        f.note(what + " is " + a_type(v) + ", read as true");
}

void check_value(const ValueRule &rule, const Value &v, const std::string &what, Findings &f) {
    switch (rule.read) {
        case Read::kNumber:
            check_number(rule, v, what, f);
            break;
        case Read::kText:
            check_text(rule, v, what, f);
            break;
        case Read::kBoolean:
            check_boolean(v, what, f);
            break;
    }
}

// The first zero byte of a message, or npos.
void check_zero_byte(const Value &v, const std::string &what, Findings &f) {
    const std::size_t at = v.text.find('\0');
    // Only a bytes value is tested: "ab\0c" gives offset 2.
    if (v.is_bytes && at != std::string::npos)
        f.error(what + " holds a zero byte at offset " + std::to_string(at) +
                ": the agent sends zeros from there on");
}

std::string result_name(const FunctionRule &rule, std::size_t i) {
    // With one result it is "the result"; otherwise results count from 1, so index 0 gives "result
    // 1".
    return rule.results.size() == 1 ? "the result" : "result " + std::to_string(i + 1);
}

}  // namespace

// For example, kRunType gives "heartbeat answer" for 2 and "ignored" for 0 or 3, and kMessageType
// gives "dropped" for 7.
std::string reading(const ValueRule &rule, const Value &v) {
    const std::string n = std::to_string(v.number);
    switch (rule.use) {
        case Use::kNextState:
            return "state " + n;
        case Use::kAccepted:
            return v.number == 1 ? "accepted" : "not accepted";
        case Use::kUpgradeFlag:
            return v.number == 1 ? "flash" : "no flash";
        case Use::kRunType:
            return v.number == 1 ? "run" : v.number == 2 ? "heartbeat answer" : "ignored";
        case Use::kMessageType:
            return v.number >= 1 && v.number <= 6 ? "type " + n : "dropped";
        case Use::kAction:
            return "reset " + n;
        case Use::kTopicList:
            return std::to_string(split_topics(v.text).size()) + " topics";
        default:
            return "";
    }
}

std::vector<Finding> check_global(const GlobalRule &rule, const GlobalRecord &rec) {
    Findings f(rule.name);
    // A read that raised is a note for an optional global, whose default the agent keeps, and an
    // error for any other.
    if (!rec.read) {
        if (rule.optional)
            f.note("reading it raises (the agent keeps its default): " + rec.error);
        else
            f.error("reading it raises: " + rec.error);
        return f.take();
    }
    // nil is fine when the global is optional or read as a boolean; otherwise the error names what
    // the agent reads instead.
    if (rec.value.type == "nil") {
        if (rule.optional) return f.take();
        if (rule.value.read == Read::kBoolean) return f.take();  // nil is false
        f.error(rule.value.read == Read::kNumber ? "absent: the agent reads 0"
                                                 : "absent: the agent reads an empty text");
        return f.take();
    }
    check_value(rule.value, rec.value, "it", f);
    // An empty text passes check_value, so a required text global gets this error of its own.
    if (rule.value.read == Read::kText && rec.value.is_bytes && rec.value.text.empty() &&
        !rule.optional)
        f.error("it is empty");
    return f.take();
}

std::string refusal_text(const Command &refused) {
    // A refused "os.remove" of "/tmp/x" gives "tried os.remove (/tmp/x): refused (scriptcheck lets
    // a script change no file)".
    return "tried " + refused.how + (refused.text.empty() ? "" : " (" + refused.text + ")") +
           ": refused (" + refusal_reason(refused.how.c_str()) + ")";
}

std::vector<Finding> check_presence(const FunctionRule &rule, const GlobalRecord &rec) {
    Findings f(rule.name);
    // Only errors come from here; a function that is present gives an empty list.
    if (!rec.read)
        f.error("looking it up raises, so every call fails: " + rec.error);
    else if (rec.value.type == "nil")
        f.error("missing: every call the agent makes fails");
    else if (rec.value.type != "function")
        f.error("it is " + a_type(rec.value) + ", not a function: every call fails");
    return f.take();
}

std::vector<Finding> check_call(const FunctionRule &rule, const CallRecord &rec,
                                bool image_in_place) {
    Findings f(rule.name);
    // Commands and refusals are noted even when the call then fails.
    for (const Command &c : rec.commands) f.note("runs a shell command (" + c.how + "): " + c.text);
    for (const Command &c : rec.refused) f.note(refusal_text(c));
    if (!rec.ran) {
        f.error("the call fails: " + rec.error);
        return f.take();
    }
    // Fenwire publishes the reply of a run message (type 1) only.
    const bool run_message = !rec.results.empty() && rec.results[0].number == 1;
    // Only positions present in both lists are checked: missing results are not flagged here, and
    // extra ones are not looked at.
    for (std::size_t i = 0; i < rule.results.size() && i < rec.results.size(); ++i) {
        const ValueRule &want = rule.results[i];
        const Value &got = rec.results[i];
        if (want.use == Use::kIgnored) continue;
        if (want.use == Use::kReply && !run_message) continue;
        const std::string what = result_name(rule, i);
        check_value(want, got, what, f);
        if (rule.cut_at_zero) check_zero_byte(got, what, f);
        // The flash request is held against the image seen right after this call.
        if (want.use == Use::kUpgradeFlag && got.number == 1 && !image_in_place)
            f.error(what + " asks for a flash (1) while no image is at /tmp/firmware.img");
    }
    return f.take();
}

}  // namespace scriptcheck
