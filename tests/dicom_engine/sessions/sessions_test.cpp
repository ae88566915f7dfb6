// Case sessions: the prefix rule, the current case per thread, the session table, leftovers.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sessions/table.h"
#include "http/http.h"
#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::sessions {
namespace {

namespace fs = std::filesystem;

TEST(CasePrefix, SplitsOnlyAWellFormedPrefix) {
    const std::string id64(64, 'a'), id65(65, 'a');
    struct Case {
        std::string path;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // An id has 1 to 64 letters, digits, underscores or dashes, and the rest keeps its leading
    // slash. So "/c/k7/" splits into "k7" and "/", while "/c/k7" has no rest and is no prefix.
    const Case cases[] = {
        {"/c/k7/volume/slice/axial/3", std::pair{"k7", "/volume/slice/axial/3"}},
        {"/c/k7/", std::pair{"k7", "/"}},
        {"/c/k7", std::nullopt},
        {"/c//x", std::nullopt},
        {"/c/" + id64 + "/health", std::pair{id64, "/health"}},
        {"/c/" + id65 + "/health", std::nullopt},
        {"/c/a.b/health", std::nullopt},
        {"/c/A_b-9/x", std::pair{"A_b-9", "/x"}},
        {"/c/a/c/b/x", std::pair{"a", "/c/b/x"}},       // one prefix only
        {"/c/a/with space", std::pair{"a", "/with space"}},
        {"/c/a/x\n", std::pair{"a", "/x"}},              // "$" before one closing line feed
        {"/c/a/x\ny", std::nullopt},
        {"/c/a/x\n\n", std::nullopt},
        {"/health", std::nullopt},
        {"c/a/x", std::nullopt},
        {"/C/a/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_case_prefix(c.path), c.expected) << c.path;
}

TEST(CaseId, LettersDigitsUnderscoreDashUpTo64) {
    EXPECT_TRUE(valid_case_id("Case_01-b"));
    EXPECT_TRUE(valid_case_id(std::string(64, 'Z')));
    // The last entry is one accented letter in UTF-8: only ASCII letters count.
    for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "a/b", "a b", "\xC3\xA9"})
        EXPECT_FALSE(valid_case_id(bad)) << bad;
}

// The current case belongs to the thread, and a CaseScope puts back the case it found, so scopes
// nest like a stack.
TEST(CurrentCase, ScopedPerThreadAndRestored) {
    EXPECT_EQ(current_case(), "default");
    {
        CaseScope outer("a");
        EXPECT_EQ(current_case(), "a");
        std::string seen_by_thread;
        // The join comes before the check, so the string is fully written when it is read.
        std::thread([&] { seen_by_thread = current_case(); }).join();
        // A thread that the handler starts by itself works on the default case.
        EXPECT_EQ(seen_by_thread, "default");
        // The throw leaves the inner scope by unwinding, and the outer case must still come back;
        // otherwise a failed handler would leave its case to the next work on that thread.
        try {
            CaseScope inner("b");
            EXPECT_EQ(current_case(), "b");
            throw std::runtime_error("handler failure");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(current_case(), "a");
    }
    EXPECT_EQ(current_case(), "default");
}

TEST(SessionTable, OneSessionPerCaseCreatedOnFirstUse) {
    // Sessions outlive the scope that made them, so random suffixes keep these ids apart from
    // those of other tests in the same process.
    const std::string a = "tbl-a-" + uuid4_hex().substr(0, 8), b = "tbl-b-" + uuid4_hex().substr(0, 8);
    EXPECT_FALSE(detail::has_session(a));
    {
        CaseScope scope(a);
        EXPECT_FALSE(detail::has_session(a));  // being current creates nothing
        auto arch = std::make_shared<Arch>();
        arch->x = {1.0};
        // session() without an id takes the current case, and this first access is what puts it in
        // the table.
        session()->set_arch(arch);
        EXPECT_TRUE(detail::has_session(a));
        // An explicit id makes that session and leaves the current case alone.
        EXPECT_TRUE(session(b)->arch()->empty());
        EXPECT_EQ(current_case(), a);
        EXPECT_EQ(session().get(), session(a).get());
    }
    // The scope has ended, yet the arch is still there: the session is held by the table and not
    // by the CaseScope.
    EXPECT_EQ(session(a)->arch()->x, std::vector<double>{1.0});
    EXPECT_TRUE(session(b)->arch()->empty());
    EXPECT_NE(session(a).get(), session(b).get());

    // After removal the next access finds a blank session.
    EXPECT_TRUE(detail::remove_session(a));
    EXPECT_FALSE(detail::has_session(a));
    // Removal drops the stored arch with the session, so the same id starts again without arch,
    // volume or guide.
    auto fresh = session(a);
    EXPECT_TRUE(fresh->arch()->empty());
    EXPECT_EQ(fresh->volume(), nullptr);
    EXPECT_EQ(fresh->guide(), nullptr);
}

TEST(SessionTable, SimultaneousFirstAccessesShareOneSession) {
    const std::string id = "race-" + uuid4_hex().substr(0, 8);
    constexpr int N = 8;
    // The barrier holds all eight threads until the last has arrived, so that their first accesses
    // fall as close together as possible. Without it an early thread could create the session
    // before the others ask.
    std::barrier start(N);
    // Each thread writes only its own element and the joins come before the comparison, so the
    // vector needs no lock. The pointers are compared as addresses and not followed.
    std::vector<CaseSession*> got(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = session(id).get();
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < N; ++i) EXPECT_EQ(got[i], got[0]);
}

TEST(SessionTable, RequireVolumeRefusesAnEmptyCase) {
    CaseScope scope("empty-" + uuid4_hex().substr(0, 8));
    EXPECT_EQ(current_volume(), nullptr);
    // current_volume answers an empty case with null, whereas require_volume throws a Refused,
    // whose kind gives the HTTP status and whose sentence is the message.
    try {
        require_volume();
        FAIL() << "expected a 400 refusal";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 400);
        EXPECT_EQ(e.refusal.sentence, "Load a volume first.");
    }
    auto volume = std::make_shared<Volume>();
    // The value only marks this volume, so that the check below knows it again.
    volume->lo = -500;
    session()->set_volume(volume);
    EXPECT_EQ(require_volume()->lo, -500);
}

TEST(Leftovers, OnlyNpyFilesDirectlyInTheFolderGo) {
    const testing::TempFolder scratch("qv-left");
    testing::FakePlatformScope fake;
    fake->temp = scratch.path();
    EXPECT_EQ(temp_dir(), fake->temp / "Quorvane");
    // This call has to come before the folder is made: it must neither fail on a missing folder
    // nor create it.
    clean_leftovers();  // no folder: nothing happens
    EXPECT_FALSE(fs::exists(temp_dir()));

    fs::create_directories(temp_dir() / "c");
    // One file to remove and three to keep: another extension, a file one folder down, and a name
    // in which the extension is not the last part.
    for (auto name : {"a.npy", "b.txt", "c/d.npy", "e.NPY.bak"}) std::ofstream(temp_dir() / name) << "x";
    // An empty folder with a matching name. std::filesystem::remove would delete it as readily as
    // a file, so the extension alone must not decide.
    fs::create_directories(temp_dir() / "f.npy");
    clean_leftovers();
    EXPECT_FALSE(fs::exists(temp_dir() / "a.npy"));
    EXPECT_TRUE(fs::exists(temp_dir() / "b.txt"));
    EXPECT_TRUE(fs::exists(temp_dir() / "c/d.npy"));
    EXPECT_TRUE(fs::exists(temp_dir() / "e.NPY.bak"));
    EXPECT_TRUE(fs::exists(temp_dir() / "f.npy"));
}

}  // namespace
}  // namespace qv::sessions
