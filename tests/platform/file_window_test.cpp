/*
 * Pins how one FileWindow description becomes a PowerShell or a zenity process, and how zenity's
 * raw result becomes the JSON answer that the PowerShell script prints through ConvertTo-Json. No
 * dialog opens: the builders return a ProcessSpec and zenity_answer takes a made-up ProcessResult,
 * so each test compares plain values. Both builders start from the same six values, which
 * PowerShell reads from its environment and zenity gets as arguments.
 */
#include <gtest/gtest.h>

#include "platform/file_window.h"

namespace qv::platform {
namespace {

TEST(FileWindow, PowerShellGetsTheFixedScriptAndEveryValueThroughItsEnvironment) {
    // The fields are mode, title, filter, suggested name, multiple choice and new folder; the last
    // two arrive as "0" and "1". The quotes and the semicolon would be syntax inside a script, so
    // comparing argv with the constant DIALOG_SCRIPT shows that no value was pasted into it.
    FileWindow window{"save", "Save \"it\" as", "STL file|*.stl", "Zoë; rm -rf", false, true};
    ProcessSpec spec = powershell_file_window(window);
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-STA",
                                                   "-ExecutionPolicy", "Bypass", "-Command", DIALOG_SCRIPT}));
    EXPECT_EQ(spec.env_extra, (std::map<std::string, std::string>{{"QV_MODE", "save"},
                                                                  {"QV_TITLE", "Save \"it\" as"},
                                                                  {"QV_MULTI", "0"},
                                                                  {"QV_NAME", "Zoë; rm -rf"},
                                                                  {"QV_NEWFOLDER", "1"},
                                                                  {"QV_FILTER", "STL file|*.stl"}}));
    EXPECT_TRUE(spec.hidden);
    EXPECT_TRUE(spec.capture_output);
    const std::string script = DIALOG_SCRIPT;
    EXPECT_EQ(script.front(), '\n');
    // The steps in their order: assembly, encoding, a shown owner, the dialog, the answer, clean-up.
    std::size_t at = 0;
    // Each search starts where the previous step was found, so a step that occurs only before its
    // predecessor fails the test.
    for (const char* step : {"System.Windows.Forms", "OutputEncoding", "TopMost", "$owner.Show()", "DoEvents", "try",
                             "FolderBrowserDialog", "SaveFileDialog", "OverwritePrompt", "OpenFileDialog",
                             "ConvertTo-Json -InputObject $answer -Compress", "finally", "$owner.Dispose()"}) {
        std::size_t found = script.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " after position " << at;
        at = found;
    }
}

TEST(FileWindow, ZenityShowsTheSameModesTitlesFiltersAndNames) {
    struct Case {
        FileWindow window;
        std::vector<std::string> argv;
    };
    // A newline between chosen files is what lets zenity_answer split the output by lines; it is
    // passed even when one file can be chosen.
    const std::string sep = "--separator=\n";
    // Filters alternate label and patterns at each bar, so "A b|*.a;*.b|C|DICOMDIR;*.*" gives two
    // options, with semicolons turned into spaces. Multiple choice is set for "folder" and "save"
    // too, yet only "open" gains --multiple. A title of "--help" stays a value because it is
    // joined to its option by "=".
    const std::vector<Case> cases = {
        {{"folder", "Pick", "", "", true, true}, {"zenity", "--file-selection", "--title=Pick", sep, "--directory"}},
        {{"save", "Save", "STL file|*.stl", "guide", true, false},
         {"zenity", "--file-selection", "--title=Save", sep, "--save", "--confirm-overwrite", "--filename=guide",
          "--file-filter=STL file | *.stl"}},
        {{"open", "--help", "A b|*.a;*.b|C|DICOMDIR;*.*", "", true, false},
         {"zenity", "--file-selection", "--title=--help", sep, "--multiple", "--file-filter=A b | *.a *.b",
          "--file-filter=C | DICOMDIR *.*"}},
        {{"open", "One", "", "", false, false}, {"zenity", "--file-selection", "--title=One", sep}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.mode + " " + c.window.title);
        ProcessSpec spec = zenity_file_window(c.window);
        EXPECT_EQ(spec.argv, c.argv);
        EXPECT_EQ(spec.env_extra.size(), 6u) << "the six values are set on every call";
    }
}

TEST(FileWindow, ZenityOutcomesBecomeTheCommonAnswer) {
    struct Case {
        ProcessResult raw;
        int status;
        std::string out;
    };
    // One line becomes a JSON string, several an array, with quotes and backslashes escaped. Exit
    // code 1 with no error text is a cancelled dialog and becomes null with status 0; with error
    // text it stays a failure.
    const std::vector<Case> cases = {
        {{0, false, "/a/b.stl\n", ""}, 0, "\"/a/b.stl\""},
        {{0, false, "/a/1.stl\n/a/\"2\\.stl\n", ""}, 0, "[\"/a/1.stl\", \"/a/\\\"2\\\\.stl\"]"},
        {{0, false, "", ""}, 0, "null"},
        {{1, false, "", ""}, 0, "null"},
        {{1, false, "", "Gtk-WARNING: cannot open display: "}, 1, ""},
        {{5, false, "", "timed out"}, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.out + "|" + c.raw.err);
        ProcessResult answer = zenity_answer(c.raw);
        EXPECT_EQ(answer.exit_code, c.status);
        EXPECT_EQ(answer.out, c.out);
        if (c.status != 0) {
            EXPECT_EQ(answer.err, c.raw.err);
        }
    }
}

}  // namespace
}  // namespace qv::platform
