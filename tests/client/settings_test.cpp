// The client's settings: config.json against the environment, the per-workspace token
// files and the Pelm key files, with real permissions and real symbolic links.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "client/api.hpp"
#include "client/config.hpp"
#include "client/pelmkey.hpp"
#include "tests/support/process.hpp"

namespace zerva::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A home folder of its own and an environment that only the test fills.
struct Home {
    TempDir dir{"zerva-client-home"};
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order. With only HOME set, an XDG_CONFIG_HOME of the machine running the tests has no
    // effect.
    std::map<std::string, std::string> vars{{"HOME", dir.path().string()}};

    // The returned function holds a pointer to this Home, so it must not outlive it, and it sees
    // later changes to vars. An unset name and an empty value look the same to the client.
    Env env() const {
        return [this](std::string_view name) {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::string() : it->second;
        };
    }
    fs::path config_dir() const { return dir / ".config/zerva"; }
    void write_config(const std::string& json, mode_t mode = 0600) const {
        testing::write_file(config_dir() / "config.json", json);
        ::chmod((config_dir() / "config.json").c_str(), mode);
    }
    // dir_mode is applied to the tokens folder that all workspaces share, so the last call decides
    // it for the files made earlier too. The modes are set after writing, since the umask would
    // otherwise have a say in them.
    fs::path token_file(const std::string& workspace, const std::string& content, mode_t file_mode,
                        mode_t dir_mode) const {
        auto path = config_dir() / "tokens" / workspace;
        testing::write_file(path, content);
        ::chmod(path.c_str(), file_mode);
        ::chmod(path.parent_path().c_str(), dir_mode);
        return path;
    }
};

std::string error_of(const core::Result<Config>& r) { return r ? "ok" : r.error().text(); }

TEST(ClientConfig, FilePlaces) {
    std::map<std::string, std::string> vars;
    // Captures vars by reference, so each assignment below changes what the next lookup sees.
    Env env = [&](std::string_view n) { return vars.count(std::string(n)) ? vars[std::string(n)] : ""; };
    // An empty path means there is no place for the file; it is not an error.
    EXPECT_EQ(config_file_path(env), "");
    EXPECT_EQ(tokens_dir_path(env), "");
    vars["HOME"] = "/home/u/";
    EXPECT_EQ(config_file_path(env), "/home/u/.config/zerva/config.json");
    // Set but empty counts as unset, so the path still comes from HOME.
    vars["XDG_CONFIG_HOME"] = "";
    EXPECT_EQ(config_file_path(env), "/home/u/.config/zerva/config.json");
    // A relative folder is taken as it is, wins over HOME and loses all its trailing slashes.
    vars["XDG_CONFIG_HOME"] = "cfg//";
    EXPECT_EQ(config_file_path(env), "cfg/zerva/config.json");
    EXPECT_EQ(tokens_dir_path(env), "cfg/zerva/tokens");
}

TEST(ClientConfig, NoPlaceMeansDefaults) {
    Env env = [](std::string_view) { return std::string(); };
    auto cfg = load_client_config(env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_TRUE(cfg->tokens_dir.empty());
    auto api = ApiClient::create(*cfg);
    ASSERT_TRUE(api) << api.error().text();
    EXPECT_EQ(api->base_url(), "http://127.0.0.1:7979");
    EXPECT_EQ(api->config().workspace, "local");
    // The fallback "?" would show only for an error, so this tells an empty token from a failed
    // lookup.
    EXPECT_EQ(api->token_for_workspace("local").value_or("?"), "");
}

TEST(ClientConfig, EnvironmentOverFile) {
    Home h;
    // The token is trimmed on reading, and the unknown key "extra" is passed over with its nested
    // value.
    h.write_config(R"({"url":"http://file:1","token":"  file-token ","workspace":"filews","author":"a; A",
                       "pelm_key_files":["k"],"extra":{"x":[1]}})");
    auto cfg = load_client_config(h.env());
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->url, "http://file:1");
    EXPECT_EQ(cfg->token, "file-token");
    EXPECT_EQ(cfg->workspace, "filews");
    EXPECT_EQ(cfg->author, "a; A");
    EXPECT_EQ(cfg->pelm_key_files, std::vector<std::string>{"k"});
    EXPECT_EQ(cfg->tokens_dir, (h.config_dir() / "tokens").string()); // a file token keeps token files on

    // The file from above stays in place, so every value that changes from here on comes from the
    // environment. These values are trimmed too: "  b; B" becomes "b; B".
    h.vars["ZERVA_URL"] = " http://env:2 ";
    h.vars["ZERVA_TOKEN"] = " \t";
    h.vars["ZERVA_WORKSPACE"] = "envws";
    h.vars["ZERVA_AUTHOR"] = "  b; B";
    cfg = load_client_config(h.env());
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->url, "http://env:2");
    EXPECT_EQ(cfg->token, "file-token"); // a blank ZERVA_TOKEN counts as unset
    EXPECT_FALSE(cfg->tokens_dir.empty());
    EXPECT_EQ(cfg->workspace, "envws");
    EXPECT_EQ(cfg->author, "b; B");

    h.vars["ZERVA_TOKEN"] = "env-token";
    cfg = load_client_config(h.env());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->token, "env-token");
    EXPECT_EQ(cfg->tokens_dir, ""); // a token in the environment turns token files off
}

TEST(ClientConfig, Refusals) {
    struct Case {
        std::string file; // empty: no file
        std::map<std::string, std::string> env;
        std::string want; // "{path}" stands for the config file's path
    };
    // Errors found while reading the JSON begin with the file's path and end with a position; a
    // null field is simply left alone. Checks on the values come later and name the variable even
    // if the value came from the file, so an author with a line break in config.json is reported
    // as ZERVA_AUTHOR.
    const std::vector<Case> cases = {
        {"", {}, "{path}: EOF while parsing a value at line 1 column 0"},
        {R"({"token":null,"x":1})", {}, "ok"},
        {R"({"token":5})", {}, "{path}: invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"url":"a","url":"b"})", {}, "{path}: duplicate field `url` at line 1 column 16"},
        {"[]", {}, "{path}: invalid type: sequence, expected struct Config at line 1 column 1"},
        {"{} x", {}, "{path}: trailing characters at line 1 column 4"},
        {"{\n\"a\":", {}, "{path}: EOF while parsing a value at line 2 column 4"},
        {R"({"author":"a\nb"})", {}, "ZERVA_AUTHOR must be one line, \"<id>; <name>\""},
        {"{}", {{"ZERVA_AUTHOR", "a\rb"}}, "ZERVA_AUTHOR must be one line, \"<id>; <name>\""},
        {"{}", {{"ZERVA_WORKSPACE", "Team"}}, "ZERVA_WORKSPACE \"Team\" is not a workspace id"},
        {R"({"workspace":"a--b"})", {}, "ZERVA_WORKSPACE \"a--b\" is not a workspace id"},
    };
    for (const auto& c : cases) {
        // A fresh Home for each row keeps the variables and file of one case out of the next. Its
        // path is only known now, which is why the table holds "{path}", the 6 characters replaced
        // below.
        Home h;
        h.write_config(c.file);
        for (const auto& [k, v] : c.env) h.vars[k] = v;
        std::string want = c.want;
        if (auto p = want.find("{path}"); p != std::string::npos)
            want.replace(p, 6, (h.config_dir() / "config.json").string());
        EXPECT_EQ(error_of(load_client_config(h.env())), want) << c.file;
    }
}

TEST(ClientConfig, UnreadableFileIsAnOpenError) {
    // A folder in the file's place fails for every user, root included, whereas removed
    // permissions wouldn't stop root. The message still says "open", though it is the reading that
    // fails.
    Home h;
    fs::create_directories(h.config_dir() / "config.json"); // a folder: reading it fails
    EXPECT_EQ(error_of(load_client_config(h.env())),
              "open " + (h.config_dir() / "config.json").string() + ": is a directory");
}

TEST(ClientConfig, BaseUrls) {
    struct Case {
        std::string url, want; // want: base_url, or the error
        std::string host = "", path = "";
    };
    const std::vector<Case> cases = {
        {"", "http://127.0.0.1:7979", "127.0.0.1:7979", ""},
        {"HTTPS://Host.Example:8443/Zerva/", "https://Host.Example:8443/Zerva", "Host.Example:8443", "/Zerva"},
        {"http://h//", "http://h/", "h", "/"},
        {"http://user:pw@h:1/a%20b", "http://user:pw@h:1/a%20b", "h:1", "/a b"},
        {"ftp://h", "ZERVA_URL \"ftp://h\" is not an http or https URL"},
        {"http:/h", "ZERVA_URL \"http:/h\" is not an http or https URL"},
        {"http://user@/x", "ZERVA_URL \"http://user@/x\" is not an http or https URL"},
        {"http://h/%zz", "ZERVA_URL \"http://h/%zz\" is not an http or https URL"},
        {"http://h/%2", "ZERVA_URL \"http://h/%2\" is not an http or https URL"},
        {"http://h:70000", "ZERVA_URL \"http://h:70000\" is not an http or https URL"},
        {"http://h/\x01", "ZERVA_URL \"http://h/\\x01\" is not an http or https URL"},
        {"h", "ZERVA_URL \"h\" is not an http or https URL"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.url = c.url;
        auto api = ApiClient::create(cfg);
        EXPECT_EQ(api ? api->base_url() : api.error().text(), c.want) << c.url;
        if (api) {
            EXPECT_EQ(api->host(), c.host) << c.url;
            EXPECT_EQ(api->base_path(), c.path) << c.url;
        }
    }
    // With both values bad the URL is reported first; the workspace's error only appears once the
    // URL is good.
    Config bad;
    bad.url = "ftp://h";
    bad.workspace = "Bad";
    EXPECT_EQ(ApiClient::create(bad).error().text(), "ZERVA_URL \"ftp://h\" is not an http or https URL");
    bad.url = "";
    EXPECT_EQ(ApiClient::create(bad).error().text(), "workspace \"Bad\" is not a workspace id");
}

TEST(ClientConfig, TokenFiles) {
    struct Case {
        std::string name;
        std::string content;
        mode_t file_mode, dir_mode;
        bool symlink;
        std::string want; // the token, or the error with {path}
    };
    // Reading and writing are judged differently. A file with mode 0644 passes if its folder is
    // 0700, since others can't reach it, but a write bit for group or others on the file is
    // refused even there. A folder others may write to is refused too, because they could replace
    // the file, unless it is sticky: in 01777 only the owner of the file or folder can remove or
    // rename it. Spaces and the line end around the token are trimmed, and a blank file is an
    // error, not a missing one.
    const std::vector<Case> cases = {
        {"private file", "tok-a\n", 0600, 0755, false, "tok-a"},
        {"readable file in private folder", "  tok-b \r\n", 0644, 0700, false, "tok-b"},
        {"readable file in open folder", "tok-c", 0644, 0755, false, "{path} can be read by others, so its token isn't used"},
        {"symbolic link", "tok-d", 0600, 0700, true, "{path} can be read by others, so its token isn't used"},
        {"file others may write", "tok-e", 0602, 0700, false, "{path} can be changed by others, so its token isn't used"},
        {"file the group may write", "tok-f", 0620, 0700, false, "{path} can be changed by others, so its token isn't used"},
        {"folder others may write", "tok-g", 0600, 0777, false, "{path} can be changed by others, so its token isn't used"},
        {"sticky folder", "tok-h", 0600, 01777, false, "tok-h"},
        {"two lines", "a\nb\n", 0600, 0700, false, "{path} is not one token on one line"},
        {"empty", " \n", 0600, 0700, false, "{path} is not one token on one line"},
    };
    for (const auto& c : cases) {
        Home h;
        auto path = h.token_file("team", c.content, c.file_mode, c.dir_mode);
        if (c.symlink) {
            auto target = h.dir / "real-token";
            // Renaming keeps the mode, so the target is still 0600 and the folder 0700: the link
            // alone causes the refusal. It also frees the path for the link.
            fs::rename(path, target);
            fs::create_symlink(target, path);
        }
        h.vars["ZERVA_URL"] = "http://127.0.0.1:1";
        auto cfg = load_client_config(h.env());
        ASSERT_TRUE(cfg) << cfg.error().text();
        // Set after loading because a token in ZERVA_TOKEN would leave tokens_dir empty, and no
        // token file would be read.
        cfg->token = "configured";
        auto api = ApiClient::create(*cfg);
        ASSERT_TRUE(api);
        // A token file that exists but can't be used gives an error; it doesn't fall back to
        // "configured".
        auto tok = api->token_for_workspace("team");
        std::string want = c.want;
        if (auto p = want.find("{path}"); p != std::string::npos) want.replace(p, 6, path.string());
        EXPECT_EQ(tok ? *tok : tok.error().text(), want) << c.name;
        // Another workspace without a file, and names that fail the rule, get the configured token.
        for (std::string_view ws : {"other", "..", "a/b", ""})
            EXPECT_EQ(api->token_for_workspace(ws).value_or("?"), "configured") << ws;
    }
}

TEST(ClientConfig, TokenFileReadOnceFailuresRetried) {
    Home h;
    auto path = h.token_file("team", "first", 0600, 0700);
    auto cfg = load_client_config(h.env());
    ASSERT_TRUE(cfg);
    auto api = ApiClient::create(*cfg);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->token_for_workspace("team").value_or("?"), "first");
    testing::write_file(path, "second");
    EXPECT_EQ(api->token_for_workspace("team").value_or("?"), "first"); // decided for the run

    // An empty file makes the first lookup fail. If that failure were remembered like the token
    // above, the lookup after the rewrite would end in "?".
    auto bad = h.token_file("ops", "", 0600, 0700);
    EXPECT_FALSE(api->token_for_workspace("ops"));
    testing::write_file(bad, "fixed\n");
    EXPECT_EQ(api->token_for_workspace("ops").value_or("?"), "fixed"); // a failure is not kept
}

// Unlike a workspace's token file, a config.json with loose permissions is still used, and the
// finding only goes to stderr.
TEST(ClientConfig, ReadableConfigTokenWarnsButWorks) {
    Home h;
    h.write_config(R"({"token":"t"})", 0644);
    ::chmod(h.config_dir().c_str(), 0755);
    ::testing::internal::CaptureStderr();
    auto cfg = load_client_config(h.env());
    // Ends the capture before the assertion, which leaves the test on failure.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->token, "t");
    EXPECT_NE(err.find("can be read by others"), std::string::npos) << err;

    h.write_config(R"({"token":"t"})", 0620); // others could point the client, token and all, elsewhere
    ::chmod(h.config_dir().c_str(), 0700);
    ::testing::internal::CaptureStderr();
    cfg = load_client_config(h.env());
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->token, "t");
    // Compared in full, so a second warning would fail the test. There is none about reading, as
    // mode 0620 gives others no read bit and the folder is 0700.
    EXPECT_EQ(err, "zerva: warning: " + (h.config_dir() / "config.json").string() +
                       " can be changed by others and holds a token; make it private (chmod 600, in a folder only "
                       "you can change)\n");

    h.write_config(R"({"token":"t"})", 0600);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_client_config(h.env()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ClientConfig, HasCredentials) {
    Home h;
    Config cfg;
    EXPECT_FALSE(has_credentials(cfg));
    cfg.tokens_dir = (h.dir / "tokens").string();
    EXPECT_FALSE(has_credentials(cfg)); // no folder
    // The folder counts only through an entry whose name is a valid workspace id, and the capitals
    // rule this one out.
    fs::create_directories(h.dir / "tokens/Not-A-Name");
    EXPECT_FALSE(has_credentials(cfg));
    fs::create_directories(h.dir / "tokens/team"); // the kind is not looked at
    EXPECT_TRUE(has_credentials(cfg));
    Config with_token;
    with_token.token = "t";
    EXPECT_TRUE(has_credentials(with_token));
    Config with_keys;
    // Listing a key file is enough; the test never creates "x".
    with_keys.pelm_key_files = {"x"};
    EXPECT_TRUE(has_credentials(with_keys));
}

TEST(PelmKeyLine, Table) {
    struct Case {
        std::string line;
        std::optional<std::string> want; // nullopt: not an assignment; "": no usable key
    };
    // Values follow shell quoting. Single quotes keep everything, double quotes let a backslash
    // escape only a quote, backslash, dollar or backtick, so "a\qb" keeps its backslash, and
    // adjoining parts are joined: a'b c'"d"e is "ab cde". A space or semicolon outside quotes ends
    // the value. An unescaped $ or backtick outside single quotes would need a shell to expand it,
    // so it yields no usable key, as does an unclosed quote. A space before the = means the line
    // is no assignment.
    const std::vector<Case> cases = {
        {"PELM_API_KEY=abc", "abc"},
        {"  \texport \t PELM_API_KEY=abc", "abc"},
        {"export\tPELM_API_KEY=abc", "abc"},
        {"PELM_API_KEY='a b'", "a b"},
        {R"(PELM_API_KEY="a\"b")", "a\"b"},
        {R"(PELM_API_KEY="a\qb")", "a\\qb"},
        {R"(PELM_API_KEY="a\\b\$\`")", "a\\b$`"},
        {R"(PELM_API_KEY=a\ b)", "a b"},
        {R"(PELM_API_KEY=ab\)", "ab"},
        {"PELM_API_KEY=abc # comment", "abc"},
        {"PELM_API_KEY=abc;rm -rf x", "abc"},
        {"PELM_API_KEY=a'b c'\"d\"e", "ab cde"},
        {"PELM_API_KEY= abc", ""},
        {"PELM_API_KEY=", ""},
        {"PELM_API_KEY=$OTHER", ""},
        {"PELM_API_KEY=\"a$b\"", ""},
        {"PELM_API_KEY='a$b'", "a$b"},
        {"PELM_API_KEY=a`x`", ""},
        {"PELM_API_KEY='abc", ""},
        {"PELM_API_KEY=\"abc", ""},
        {"PELM_API_KEY =abc", std::nullopt},
        {"pelm_api_key=abc", std::nullopt},
        {"PELM_API_KEYS=abc", std::nullopt},
        {"export", std::nullopt},
        {"exportPELM_API_KEY=abc", std::nullopt},
        {"# PELM_API_KEY=abc", std::nullopt},
        {"OTHER=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pelm_key_assignment(c.line), c.want) << c.line;
}

TEST(PelmKeyFile, LastAssignmentDecides) {
    EXPECT_EQ(pelm_key_from_text("PELM_API_KEY=one\nexport PELM_API_KEY=two\n"), "two");
    // Here the difference between "" and nullopt matters: an unusable later assignment cancels the
    // earlier key, while an unrelated line such as B=2 leaves it standing.
    EXPECT_EQ(pelm_key_from_text("PELM_API_KEY=one\nPELM_API_KEY=$X\n"), "");
    EXPECT_EQ(pelm_key_from_text("A=1\r\nPELM_API_KEY=crlf\r\nB=2\r\n"), "crlf");
    // A byte that isn't valid UTF-8 becomes U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(pelm_key_from_text("PELM_API_KEY=k\xff"), "k\xEF\xBF\xBD");
}

TEST(PelmKeyFile, FindKey) {
    Home h;
    auto keys = h.dir / "keys";
    fs::create_directories(keys);
    ::chmod(keys.c_str(), 0755);
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        testing::write_file(keys / name, text);
        ::chmod((keys / name).c_str(), mode);
        return (keys / name).string();
    };
    const std::string missing = (keys / "missing").string();
    // Others can read this file, yet it is passed over without complaint below, because its last
    // assignment leaves no key to protect.
    const std::string nokey = write("nokey", "PELM_API_KEY=x\nPELM_API_KEY=$Y\n", 0644);
    const std::string good = write("good", "export PELM_API_KEY=pk-good\n", 0600);
    const std::string open = write("open", "PELM_API_KEY=pk-open\n", 0644);
    const std::string writable = write("writable", "PELM_API_KEY=pk-writable\n", 0602);
    fs::create_symlink(keys / "good", keys / "link");
    const std::string link = (keys / "link").string();

    // Each call rewrites config.json with the given list. The paths go in without JSON escaping,
    // so they must not contain quotes or backslashes. The first gets a bare opening quote and
    // later ones a comma before it, giving ["a","b"].
    auto find = [&](std::vector<std::string> files) {
        h.write_config(std::string(R"({"pelm_key_files":[)") + [&] {
            std::string s;
            for (auto& f : files) s += (s.empty() ? "\"" : ",\"") + f + "\"";
            return s;
        }() + "]}");
        auto r = find_pelm_api_key(h.env());
        return r ? "token=" + r->token : r.error().text();
    };
    // Finding no key is no error: the result is a config with an empty token, and missing files
    // are skipped.
    EXPECT_EQ(find({}), "token=");
    EXPECT_EQ(find({missing}), "token=");
    // The search stops at the first usable key, so the file after "good" is never judged, though
    // it would be refused.
    EXPECT_EQ(find({missing, nokey, good, open}), "token=pk-good");
    // A refused file ends the search with its error, even if a good one follows.
    EXPECT_EQ(find({open, good}), open + " can be read by others, so its PELM_API_KEY isn't used");
    EXPECT_EQ(find({link}), link + " can be read by others, so its PELM_API_KEY isn't used");
    EXPECT_EQ(find({writable, good}), writable + " can be changed by others, so its PELM_API_KEY isn't used");
    // Only a missing file is skipped; one that is there but can't be read is an error.
    fs::create_directories(keys / "dir");
    EXPECT_EQ(find({(keys / "dir").string()}), "pelm_key_files: open " + (keys / "dir").string() + ": is a directory");

    // A configured token wins: the files are not even opened.
    h.vars["ZERVA_TOKEN"] = "env";
    EXPECT_EQ(find({(keys / "dir").string()}), "token=env");
    // Reads the config.json left by the last call of find, which sets no url, so the default
    // address is filled in.
    auto r = find_pelm_api_key(h.env());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "http://127.0.0.1:7979");
}

} // namespace
} // namespace zerva::client
