#pragma once
// The few entries of ONNX Runtime's C API that the turn model uses. The runtime is loaded at run
// time from a file path (never by bare name), and its API is a table of function pointers reached
// through OrtGetApiBase. The table only ever grows: an entry keeps its position in every later
// version, so each entry is declared here by its documented position. `kApiVersion` is the
// version those positions were read from; a runtime that does not offer it is refused.

#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtApi;
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

}  // extern "C"

namespace voice::ort {

/// The API version whose table positions are declared below.
inline constexpr uint32_t kApiVersion = 13;

/// The exported entry point of the library.
inline constexpr const char* kGetApiBase = "OrtGetApiBase";
using GetApiBaseFn = const OrtApiBase* (*)();

// Enumerations of the C API that cross the boundary, with the values the API defines.
inline constexpr int kLoggingLevelError = 3;   // ORT_LOGGING_LEVEL_ERROR
inline constexpr int kTensorElementFloat = 1;  // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int kDeviceAllocator = 0;     // OrtDeviceAllocator
inline constexpr int kMemTypeDefault = 0;      // OrtMemTypeDefault

/// One entry of the table: its position and its C signature.
template <size_t Position, typename Fn>
struct Entry {
  static constexpr size_t kPosition = Position;
  using Type = Fn;
};

using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, OrtStatus* (*)(int level, const char* logid, OrtEnv** out)>;
using CreateSession = Entry<7, OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                                              OrtSession** out)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                    const OrtValue* const* inputs, size_t input_len,
                                    const char* const* output_names, size_t output_len, OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int threads)>;
using SessionGetOutputCount = Entry<31, OrtStatus* (*)(const OrtSession*, size_t* out)>;
using SessionGetOutputName =
    Entry<37, OrtStatus* (*)(const OrtSession*, size_t index, OrtAllocator*, char** value)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, size_t data_bytes, const int64_t* shape,
                             size_t shape_len, int element_type, OrtValue** out)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void** out)>;
using GetTensorElementType = Entry<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetTensorShapeElementCount = Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out)>;
using AllocatorFree = Entry<76, OrtStatus* (*)(OrtAllocator*, void* p)>;
using GetAllocatorWithDefaultOptions = Entry<78, OrtStatus* (*)(OrtAllocator** out)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;

/// The function at `E`'s position of the table `api`.
template <typename E>
typename E::Type get(const OrtApi* api) {
  using Slot = void (*)();
  return reinterpret_cast<typename E::Type>(reinterpret_cast<const Slot*>(api)[E::kPosition]);
}

}  // namespace voice::ort
