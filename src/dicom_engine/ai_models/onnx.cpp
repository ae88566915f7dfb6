// ONNX Runtime behind the model store's Runtime and Session: session options from the settings, one
// run per tile with every output asked for, float16 in and out converted at the edge.
#include "dicom_engine/ai_models/onnxruntime.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "dicom_engine/ai_models/ai_models.h"
#include "dicom_engine/ai_models/directml.h"

namespace qv::ai_models {

namespace {

// Wraps ONNX Runtime so that the model store can open a model file and feed it blocks without
// seeing the library's types. onnx_runtime hands out a factory whose open builds a session; the
// constructor reads the input name, input element type and output names once, and each run relies
// on them. A run wraps the caller's block as a tensor, executes the model and copies the first
// output into a plain float result. Library exceptions are turned into std::runtime_error at the
// public calls, while the checks here throw that type directly. The one environment is shared by
// the sessions and lives until program exit.
Ort::Env& environment() {
    // Made on first use: the library starts when the first model is opened, not at program start.
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "quorvane");
    return env;
}

std::runtime_error library_error(const std::exception& e) { return std::runtime_error(e.what()); }

class OnnxSession final : public Session {
public:
    OnnxSession(const fs::path& model, const SessionSettings& settings) {
        Ort::SessionOptions options;
        if (settings.optimisation == GraphOptimisation::all)
            options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        // An unset optional leaves the library's own default, which is different from an explicit
        // false.
        if (settings.memory_pattern) {
            if (*settings.memory_pattern) options.EnableMemPattern();
            else options.DisableMemPattern();
        }
        if (settings.sequential) options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
        if (settings.intra_op_threads) options.SetIntraOpNumThreads(*settings.intra_op_threads);
        if (settings.cpu_arena) {
            if (*settings.cpu_arena) options.EnableCpuMemArena();
            else options.DisableCpuMemArena();
        }
        for (const Provider& p : settings.providers) {
            // Only the GPU provider is registered by hand; ONNX Runtime has its CPU provider built
            // in and gives it whatever no other provider takes.
            if (p.name == GPU_PROVIDER) append_directml(Ort::GetApi(), options, p);
            // The requested names are recorded, CPU included; the store's on_gpu later reads this
            // list to decide whether a failed run may be repeated.
            providers_.push_back(p.name);
        }
        session_ = std::make_unique<Ort::Session>(environment(), model.c_str(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        if (session_->GetInputCount() == 0) throw std::runtime_error("The model has no input.");
        if (session_->GetOutputCount() == 0) throw std::runtime_error("The model has no output.");
        // The library returns the name in an allocated buffer that is freed at the end of this
        // statement, so it is copied into a string.
        input_ = session_->GetInputNameAllocated(0, allocator).get();
        input_type_ = session_->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType();
        for (std::size_t i = 0; i < session_->GetOutputCount(); ++i)
            outputs_.push_back(session_->GetOutputNameAllocated(i, allocator).get());
    }

    std::string first_input() const override { return input_; }
    std::vector<std::string> providers() const override { return providers_; }

    Output run(const std::string& input, std::span<const float> block,
               const std::array<std::int64_t, 5>& shape) override {
        try {
            return run_once(input, block, shape);
        } catch (const Ort::Exception& e) {
            throw library_error(e);
        }
    }

private:
    Output run_once(const std::string& input, std::span<const float> block, const std::array<std::int64_t, 5>& shape) {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The tensor made below points into this vector and copies nothing, so the vector is
        // declared out here to outlive the run.
        std::vector<Ort::Float16_t> half;
        Ort::Value tensor{nullptr};
        if (input_type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
            half.reserve(block.size());
            for (float v : block) half.emplace_back(v);
            tensor = Ort::Value::CreateTensor<Ort::Float16_t>(memory, half.data(), half.size(), shape.data(), shape.size());
        } else if (input_type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            // The API wants a mutable pointer although an input is only read; the caller's block
            // is used in place and must stay alive until the run returns.
            tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(block.data()), block.size(),
                                                     shape.data(), shape.size());
        } else {
            throw std::runtime_error("The model's input is neither float32 nor float16.");
        }
        std::vector<const char*> names;
        for (const auto& n : outputs_) names.push_back(n.c_str());
        const char* in_name = input.c_str();
        auto results = session_->Run(Ort::RunOptions{nullptr}, &in_name, &tensor, 1, names.data(), names.size());
        // Results come back in the order of the requested names, so this is the model's output 0.
        Ort::Value& first = results.at(0);
        if (!first.IsTensor()) throw std::runtime_error("The model's first output is no tensor.");
        const auto info = first.GetTensorTypeAndShapeInfo();
        const auto dims = info.GetShape();
        if (dims.size() != 5 || dims[0] < 1)
            throw std::runtime_error("The model's first output is not [batch, classes, z, y, x].");
        Output out;
        std::size_t count = 1;
        // The batch axis is dropped and only the first batch item is kept: dims 1, 3, 64, 64, 32
        // give shape 3, 64, 64, 32 and a count of 393216. That item lies first in memory, so later
        // ones are simply not copied.
        for (int i = 0; i < 4; ++i) {
            out.shape[i] = dims[i + 1];
            count *= static_cast<std::size_t>(dims[i + 1]);
        }
        out.values.resize(count);
        if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            const float* v = first.GetTensorData<float>();
            // Copied because the library's buffer goes away with results on return.
            std::copy(v, v + count, out.values.begin());
        } else if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
            const Ort::Float16_t* v = first.GetTensorData<Ort::Float16_t>();
            for (std::size_t i = 0; i < count; ++i) out.values[i] = v[i].ToFloat();
        } else {
            throw std::runtime_error("The model's output is neither float32 nor float16.");
        }
        return out;
    }

    std::unique_ptr<Ort::Session> session_;
    std::vector<std::string> providers_;
    std::string input_;
    ONNXTensorElementDataType input_type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    std::vector<std::string> outputs_;
};

class OnnxRuntime final : public Runtime {
public:
    std::vector<std::string> available_providers() override {
        try {
            return Ort::GetAvailableProviders();
        } catch (const Ort::Exception& e) {
            throw library_error(e);
        }
    }
    std::shared_ptr<Session> open(const fs::path& model, const SessionSettings& settings) override {
        try {
            return std::make_shared<OnnxSession>(model, settings);
        } catch (const Ort::Exception& e) {
            throw library_error(e);
        }
    }
};

}  // namespace

std::unique_ptr<Runtime> onnx_runtime() { return std::make_unique<OnnxRuntime>(); }

}  // namespace qv::ai_models
