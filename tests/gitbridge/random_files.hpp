#pragma once
// Random edits of a set of files for the differential tests of the git conversions:
// files added, changed, removed and made executable or plain, in folders, folders emptied, files turned into folders of the same name and back. The names
// are few and short so that paths collide, and some contents repeat so that blobs are
// shared.

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/gitbridge/store_mirror.hpp"

namespace zerva::gitbridge::testing {

class RandomFiles {
public:
    // Paths of one to `max_names` names.
    RandomFiles(uint32_t seed, size_t max_names) : rng_(seed), max_names_(max_names) {}

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // Whether `path` can be a file beside `files`: no file where it needs a folder, and
    // no folder of its name.
    static bool fits(const Files& files, const std::string& path) {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (files.contains(path.substr(0, slash))) return false;
        auto it = files.lower_bound(path + "/");
        return it == files.end() || !it->first.starts_with(path + "/");
    }

    void add(Files& files) {
        const std::string path = random_path();
        if (fits(files, path)) files[path] = File{content(), pick(4) == 0};
    }

    // One random edit; it may change nothing (a path that does not fit, no file to pick).
    void edit(Files& files) {
        switch (pick(8)) {
        case 0:
        case 1: add(files); break;
        case 2:
            if (const std::string* p = any_file(files)) files[*p].content = content();
            break;
        case 3:
            if (const std::string* p = any_file(files)) files.erase(std::string(*p));
            break;
        case 4: // the executable bit flips, the content stays
            if (const std::string* p = any_file(files)) files[*p].executable = !files[*p].executable;
            break;
        case 5: { // a folder emptied and so removed
            const std::string* p = any_file(files);
            if (p == nullptr || p->find('/') == std::string::npos) break;
            const std::string folder = p->substr(0, p->find('/') + 1);
            std::erase_if(files, [&](const auto& kv) { return kv.first.starts_with(folder); });
            break;
        }
        case 6: { // a file replaced by a folder of the same name
            const std::string* p = any_file(files);
            if (p == nullptr) break;
            const std::string path = *p;
            files.erase(path);
            files[path + "/inner"] = File{content(), false};
            break;
        }
        case 7: { // a folder replaced by a file of the same name
            const std::string* p = any_file(files);
            if (p == nullptr || p->find('/') == std::string::npos) break;
            const std::string folder = p->substr(0, p->rfind('/'));
            std::erase_if(files, [&](const auto& kv) { return kv.first.starts_with(folder + "/"); });
            if (fits(files, folder)) files[folder] = File{content(), pick(2) == 0};
            break;
        }
        }
    }

private:
    std::string random_path() {
        static const std::vector<std::string> names{"a", "b", "a.txt", "a0", "d", "x-y", "z"};
        std::string path = names[pick(names.size())];
        for (size_t depth = pick(max_names_); depth > 0; --depth) path += "/" + names[pick(names.size())];
        return path;
    }

    std::string content() {
        static const std::vector<std::string> shared{"one\n", "two\n", "", "three\n"};
        if (pick(3) == 0) return shared[pick(shared.size())];
        return "content " + std::to_string(contents_++) + "\n";
    }

    const std::string* any_file(const Files& files) {
        if (files.empty()) return nullptr;
        auto it = files.begin();
        std::advance(it, static_cast<long>(pick(files.size())));
        return &it->first;
    }

    std::mt19937 rng_;
    size_t max_names_;
    size_t contents_ = 0;
};

} // namespace zerva::gitbridge::testing
