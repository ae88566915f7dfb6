// Child processes as the platform starts them, the same tests on Linux and on Windows: every case
// starts the stand-in program and checks what it saw.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/files/temp_folder.h"
#include "fixtures/process/stand_in.h"
#include "platform/file_window.h"
#include "platform/pdf_printer.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::stand_in;
using qv::testing::TempFolder;
using qv::testing::write_stand_in;

ProcessSpec stand_in_spec(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {utf8_text(stand_in())};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return spec;
}

// The child must receive each argument as it was given: on Windows they travel as one command line
// that the child splits again, so quotes, backslashes and blanks must survive the round trip.
TEST(Children, ArgumentsArriveUnchanged) {
    // The rows aim at the Windows quoting rules, where a backslash matters only before a quote. A
    // path with a blank needs quotes, and its trailing backslash would then swallow the closing
    // one unless it is doubled.
    const std::vector<std::string> cases[] = {
        {"plain", "two words", ""},
        {"say \"hi\"", "back\\\"quote", "\\\\server\\share\\"},
        {"--user-data-dir=C:\\Users\\Ann Lee\\", "C:\\no\\space\\", "tab\there"},
        {"Müller^Jörg", "Иванов", "trailing quote\"", "\"", "\\"},
        {"-Command", "$p = $env:QV_PROFILE; Get-Process | Where-Object { $_.Path -like '*msedge*' }"},
    };
    auto os = make_native();
    for (const auto& args : cases) {
        std::vector<std::string> argv = {"args"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = os->run(stand_in_spec(argv), 20s);
        std::string expected;
        for (const auto& a : args) expected += a + "\n";
        EXPECT_EQ(r.exit_code, 0) << args.front();
        EXPECT_EQ(r.out, expected) << args.front();
    }
}

TEST(Children, EnvironmentAdditionsReachTheChildOnlyAndReplaceInheritedValues) {
    // These two are set in this process for the length of the test, so the child can inherit the
    // first while the second is overridden by env_extra.
    ScopedEnv inherited("QV_TEST_INHERITED", "from the parent");
    ScopedEnv replaced("QV_TEST_REPLACED", "old");
    auto os = make_native();
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"QV_TEST_INHERITED", "from the parent\n"},
        {"QV_TEST_ADDED", "a value with spaces and ü\n"},
        {"QV_TEST_REPLACED", "new\n"},
        {"QV_TEST_NEVER_SET", "<unset>\n"},
    };
    for (const auto& c : cases) {
        ProcessSpec spec = stand_in_spec({"env", c.name});
        spec.env_extra = {{"QV_TEST_ADDED", "a value with spaces and ü"}, {"QV_TEST_REPLACED", "new"}};
        EXPECT_EQ(os->run(spec, 20s).out, c.expected) << c.name;
    }
    // The additions must stay out of this process: the new name is still unset here and the
    // replaced one keeps its old value.
    EXPECT_FALSE(os->env("QV_TEST_ADDED"));
    EXPECT_EQ(os->env("QV_TEST_REPLACED"), "old");
}

TEST(Children, ExitCodesComeBack) {
    auto os = make_native();
    // 255 is the largest status a POSIX process can hand back. None of these is -1, which a
    // timed-out run reports.
    for (int code : {0, 1, 3, 42, 255}) {
        const ProcessResult r = os->run(stand_in_spec({"exit", std::to_string(code)}), 20s);
        EXPECT_EQ(r.exit_code, code);
        EXPECT_FALSE(r.timed_out);
    }
}

TEST(Children, StandardInputIsClosedSoAReaderEndsAtOnce) {
    // With an open standard input the child would go on waiting for data until the 20 s limit, and
    // timed_out would tell.
    const ProcessResult r = make_native()->run(stand_in_spec({"stdin"}), 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "0\n");
}

TEST(Children, BothPipesAreDrainedBeyondTheirBuffers) {
    // 3 MiB on each stream, far more than a pipe holds. If one pipe were read to its end before
    // the other, the child would block on the full one and both sides would wait until the
    // time-out.
    const std::size_t bytes = 3 << 20;
    const ProcessResult r = make_native()->run(stand_in_spec({"flood", std::to_string(bytes)}), 60s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(bytes, 'o'));
    EXPECT_EQ(r.err, std::string(bytes, 'e'));
}

TEST(Children, TimeOutEndsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = make_native()->run(stand_in_spec({"sleep", "30000"}), 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    // The bound is generous for slow machines yet far below the child's 30 s sleep, so it shows
    // that the child was ended and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Children, StartedChildIsPolledKilledAndItsOutputCollected) {
    auto os = make_native();
    auto child = os->start(stand_in_spec({"sleep", "30000"}));
    EXPECT_GT(child->pid(), 0);
    EXPECT_FALSE(child->poll());
    child->kill();
    // kill() only asks for the end; wait() makes sure of it, so that the poll() after it must have
    // a result.
    child->wait();
    EXPECT_TRUE(child->poll());

    auto quick = os->start(stand_in_spec({"args", "one", "two"}));
    EXPECT_EQ(quick->wait(), 0);
    std::string out;
    // Output may still be on its way when the exit code is known, so pieces are gathered until the
    // 8 expected bytes are there. The loop gives up after 100 rounds of 20 ms, about two seconds.
    for (int i = 0; i < 100 && out.size() < 8; ++i) {
        out += quick->take_out();
        if (out.size() < 8) os->sleep(20ms);
    }
    EXPECT_EQ(out, "one\ntwo\n");
}

TEST(Children, WorkingFolderIsTheOneGiven) {
    TempFolder folder("qv-children");
    const fs::path cwd = folder / path_from_utf8("Röntgen Fall 7");
    fs::create_directories(cwd);
    ProcessSpec spec = stand_in_spec({"cwd"});
    spec.cwd = cwd;
    const ProcessResult r = make_native()->run(spec, 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Guards the size() - 1 below, which would wrap around on an empty string.
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(fs::equivalent(path_from_utf8(r.out.substr(0, r.out.size() - 1)), cwd)) << r.out;
}

TEST(Children, MissingProgramThrows) {
    TempFolder folder("qv-children");
    ProcessSpec spec;
    spec.argv = {utf8_text(folder / "no-such-program")};
    auto os = make_native();
    // A program that cannot be started has to be an exception from both calls, so that it is not
    // mistaken for a program that ran and failed.
    EXPECT_THROW(os->start(spec), std::system_error);
    EXPECT_THROW(os->run(spec, 5s), std::system_error);
}

// A program found by name comes from PATH alone: copies planted in the working folder or beside
// this program (a case folder, a download folder) are never taken.
TEST(FindOnPath, OnlyTheFoldersOfPathInTheirOrder) {
    TempFolder folder("qv-path");
    const std::string name = "qv_planted_tool";
    const fs::path work = folder / "case folder";
    write_stand_in(work, name);
    struct Planted {
        fs::path beside, old_cwd = fs::current_path();
        // Runs on an early return from an ASSERT too. Since `planted` is declared after `folder`,
        // the old working folder is restored before the temporary one is deleted. The error_code
        // overloads keep the destructor from throwing.
        ~Planted() {
            std::error_code ignored;
            fs::current_path(old_cwd, ignored);
            fs::remove(beside, ignored);
        }
    } planted{write_stand_in(stand_in().parent_path(), name)};
    // The first folder of PATH exists but is empty, so the search has to move on. The second and
    // third both hold the program, and the earlier one must win.
    const fs::path first = folder / "first", second = folder / "second";
    fs::create_directories(first);
    const fs::path wanted = write_stand_in(second, name);
    write_stand_in(folder / "third", name);
    fs::current_path(work);
    auto os = make_native();
    const std::string separator = path_style() == PathStyle::windows ? ";" : ":";
    {
        ScopedEnv path("PATH", utf8_text(first) + separator + utf8_text(second) + separator + utf8_text(folder / "third"));
        const auto found = os->find_on_path(name);
        ASSERT_TRUE(found);
        EXPECT_TRUE(fs::equivalent(*found, wanted)) << utf8_text(*found);
    }
    {
        ScopedEnv path("PATH", utf8_text(first));
        EXPECT_FALSE(os->find_on_path(name)) << "a planted copy was taken";
        // Nor is one started by its bare name.
        ProcessSpec spec;
        spec.argv = {name, "exit", "0"};
        // Windows would by itself look beside the running program and in the working folder for a
        // bare name, and copies lie in both places here.
        EXPECT_THROW(os->run(spec, 5s), std::system_error);
    }
}

// The outside programs' command lines as the platform builds them, run against stand-ins of the
// same names on PATH: every argument (the dialog script with its quotes and lines) and every
// environment value must reach the program unchanged.
class OutsidePrograms : public ::testing::Test {
protected:
    OutsidePrograms() {
        for (const char* name : {"powershell", "zenity", "chromium"}) write_stand_in(bin_, name);
    }
    // What the stand-in prints for `spec`: its arguments, then the environment values asked for.
    static std::string expected_output(const ProcessSpec& spec, const std::map<std::string, std::string>& env) {
        std::string out;
        for (std::size_t i = 1; i < spec.argv.size(); ++i) out += spec.argv[i] + "\n";
        for (const auto& [name, value] : env) out += name + "=" + value + "\n";
        return out;
    }
    static std::string run_showing(ProcessSpec spec, const std::map<std::string, std::string>& env) {
        std::string show;
        // Joins the names with commas, so A and B become "A,B". `spec` is a copy, so the extra
        // variable does not reach the caller's spec, from which the expected output is built.
        for (const auto& entry : env) show += (show.empty() ? "" : ",") + entry.first;
        spec.env_extra["QV_STAND_IN_SHOW"] = show;
        const ProcessResult r = make_native()->run(spec, 30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    // The order of these members matters: bin_ is built from folder_ and path_ from bin_. PATH
    // then holds this one folder, so a real program of the same name is not picked up.
    TempFolder folder_{"qv-outside"};
    fs::path bin_ = folder_ / "bin";
    ScopedEnv path_{"PATH", utf8_text(bin_)};
};

TEST_F(OutsidePrograms, FileWindowGetsItsScriptAndEveryValueOfTheRequest) {
    const FileWindow windows[] = {
        {"save", "Save \"it\" as", "STL file|*.stl", "Zoë; rm -rf \\x\\", false, true},
        {"open", "Öffnen", "CT|*.dcm;*.zip|All|*.*", "", true, false},
        {"folder", "Cases folder", "", "", false, true},
    };
    for (const auto& window : windows) {
        const ProcessSpec spec = file_window_command(window);
        // The expected text comes from the command itself, so this checks that the arguments and
        // values arrive intact, not which ones were chosen.
        EXPECT_EQ(run_showing(spec, spec.env_extra), expected_output(spec, spec.env_extra)) << window.mode;
    }
}

TEST_F(OutsidePrograms, BrowserCleanUpGetsTheProfileThroughItsEnvironmentOnly) {
    // The apostrophe would end a single-quoted PowerShell string, and the blank and the non-ASCII
    // letter are further places where a path can be damaged on its way.
    const std::string profile = "C:\\Users\\O'Brien Jörg\\AppData\\Local\\Quorvane\\window";
    const ProcessSpec spec = profile_cleanup_command(profile);
    EXPECT_EQ(run_showing(spec, spec.env_extra), expected_output(spec, spec.env_extra));
}

TEST_F(OutsidePrograms, PdfPrinterIsFoundAndTakesItsFlags) {
    // Windows looks for Edge under the program-files folders, others for chromium on PATH.
    ScopedEnv program_files_x86("ProgramFiles(x86)", "");
    // These variables point into the temporary folder so that a browser installed on the machine
    // does not decide the result.
    ScopedEnv program_files("ProgramFiles", utf8_text(folder_ / "Program Files"));
    ScopedEnv local("LOCALAPPDATA", utf8_text(folder_ / "Local"));
    const fs::path edge_folder = fs::path("Microsoft") / "Edge" / "Application";
    const fs::path edge = write_stand_in(folder_ / "Program Files" / edge_folder, "msedge");
    // A second copy in the per-user place: on Windows the one under the program-files folder must
    // be preferred.
    write_stand_in(folder_ / "Local" / edge_folder, "msedge");
    const auto printer = find_pdf_printer();
    ASSERT_TRUE(printer);
    EXPECT_TRUE(fs::equivalent(*printer, path_style() == PathStyle::windows ? edge : bin_ / "chromium"));
    ProcessSpec spec;
    spec.argv = {utf8_text(*printer), "--headless", "--print-to-pdf=" + utf8_text(folder_ / path_from_utf8("Bericht Jörg.pdf"))};
    for (const auto& flag : pdf_printer_flags()) spec.argv.push_back(flag);
    // The ampersand and the quotes have a meaning to a command shell, so they arrive unchanged
    // only if none interprets the command line.
    spec.argv.push_back("http://127.0.0.1:8765/report?case=1&x=\"y\"");
    EXPECT_EQ(run_showing(spec, {}), expected_output(spec, {}));
}

}  // namespace
}  // namespace qv::platform
