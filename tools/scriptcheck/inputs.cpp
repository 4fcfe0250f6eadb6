/*
 * Gathers sample messages for the join, configure and run phases. They come from single files,
 * from folders of files, or from a message folder with one subfolder per phase. default_inputs
 * gives each phase an empty message and "{}". Adding any samples sets `samples`, which makes the
 * run follow the agent's branches instead of feeding every parser the defaults.
 */
#include "inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "probe.h"

namespace scriptcheck {
namespace {

// Beyond what any broker passes to an agent (its packet limit is 128 KiB).
constexpr std::size_t kMostMessageBytes = 1024 * 1024;

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Phase names match exactly; any other name gives null.
std::vector<Message> *phase_list(Inputs *in, const std::string &phase) {
    if (phase == "join") return &in->join;
    if (phase == "configure") return &in->configure;
    if (phase == "run") return &in->run;
    return nullptr;
}

// The regular files of `dir` in name order; false when it cannot be read.
bool files_of(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent *e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        if (e->d_name[0] != '.' && is_file(path)) out->push_back(path);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
    return true;
}

// Only a regular file is read: a FIFO or a device could block or never end.
bool add_file(std::vector<Message> *list, const std::string &phase, const std::string &path,
              std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a file";
        return false;
    }
    // Checked before reading, so an oversized file is never loaded; exactly 1 MiB is still
    // accepted.
    if (static_cast<unsigned long long>(st.st_size) > kMostMessageBytes) {
        *error = path + ": larger than a message can be";
        return false;
    }
    Message m;
    // E.g. "run/reset4.json".
    m.label = phase + "/" + base_name(path);
    if (!read_file(path, &m.bytes)) {
        *error = path + ": cannot be read";
        return false;
    }
    list->push_back(std::move(m));
    return true;
}

}  // namespace

Inputs default_inputs() {
    Inputs in;
    for (std::vector<Message> *list : {&in.join, &in.configure, &in.run}) {
        list->push_back(Message{"(empty)", ""});
        list->push_back(Message{"(minimal) {}", "{}"});
    }
    return in;
}

// The first bad file stops the call, but messages already added stay in the list. A readable
// folder with no regular files still succeeds and sets `samples`.
bool add_inputs(Inputs *in, const std::string &phase, const std::string &path, std::string *error) {
    std::vector<Message> *list = phase_list(in, phase);
    if (!list) {
        *error = phase + ": not a phase (join, configure, run)";
        return false;
    }
    std::vector<std::string> files;
    if (is_dir(path)) {
        if (!files_of(path, &files)) {
            *error = path + ": cannot be read";
            return false;
        }
    } else {
        files.push_back(path);
    }
    for (const std::string &f : files)
        if (!add_file(list, phase, f, error)) return false;
    in->samples = true;
    return true;
}

bool add_message_folder(Inputs *in, const std::string &dir, std::string *error) {
    bool any = false;
    // A phase subfolder that exists counts even when empty; the error is set only when none of the
    // three exists.
    for (const char *phase : {"join", "configure", "run"}) {
        const std::string sub = dir + "/" + phase;
        if (!is_dir(sub)) continue;
        if (!add_inputs(in, phase, sub, error)) return false;
        any = true;
    }
    if (!any) *error = dir + ": no join, configure or run folder in it";
    return any;
}

}  // namespace scriptcheck
