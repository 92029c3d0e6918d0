// The language model's answers: a chat completion (with tool calls) and a model list, decoded as
// the agent's client does.
#include "core/agent/llm.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    (void)decode_chat_response(fuzz::text(data, size));
    (void)decode_model_list(fuzz::text(data, size));
    return 0;
}
