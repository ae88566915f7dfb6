#pragma once
// The world an unpack runs in, for tests: a fake platform whose program and program-files folders,
// cases folder (through its own settings file) and free disk space the test decides, while child
// processes and the clock are real, so that planted extractor scripts really run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/sources/fixtures.h"
#include "http/http.h"
#include "platform/fake_platform.h"

namespace qv::testing {

// The answer (status and sentence) that the refusal of `work` gives; a failure of the test, naming
// `what`, when the work is not refused.
template <class Work>
HttpError answer_of_refusal(Work&& work, const std::string& what) {
    try {
        work();
    } catch (const Refused& e) {
        return HttpError(http::status_of(e.refusal.kind), e.refusal.sentence);
    }
    ADD_FAILURE() << "not refused: " << what;
    return HttpError(0, "");
}

class PlantedPlatform : public FakePlatform {
public:
    platform::ProcessResult run(const platform::ProcessSpec& spec, std::chrono::milliseconds timeout) override {
        return native_->run(spec, timeout);
    }
    std::unique_ptr<platform::Child> start(const platform::ProcessSpec& spec) override { return native_->start(spec); }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

private:
    std::unique_ptr<platform::Platform> native_ = platform::make_native();
};

class ImportWorld {
public:
    ImportWorld() {
        auto planted = std::make_unique<PlantedPlatform>();
        fake_ = planted.get();
        fake_->program = dir_ / "program";
        fake_->program_files = {dir_ / "Program Files", dir_ / "Program Files (x86)"};
        fake_->data_dir = dir_ / "data";
        fake_->environment["QV_SETTINGS"] = (dir_ / "settings.json").string();
        write_text(dir_ / "settings.json", Json{{"cases_dir", (dir_ / "cases").string()}}.dump());
        previous_ = platform::install(std::move(planted));
    }
    ~ImportWorld() { platform::install(std::move(previous_)); }
    ImportWorld(const ImportWorld&) = delete;
    ImportWorld& operator=(const ImportWorld&) = delete;

    PlantedPlatform* operator->() const { return fake_; }
    const fs::path& root() const { return dir_.path(); }
    fs::path operator/(const fs::path& more) const { return dir_ / more; }
    fs::path imports() const { return dir_ / "cases" / "imports"; }
    // The names in the imports folder ("" entries when it does not exist).
    std::vector<std::string> import_folders() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(imports(), error); !error && it != fs::directory_iterator(); it.increment(error))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_{"qv-import"};
    PlantedPlatform* fake_ = nullptr;
    std::unique_ptr<platform::Platform> previous_;
};

}  // namespace qv::testing
