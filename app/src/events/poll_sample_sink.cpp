#include <exception>
#include <hostwarden/events/metric_sample.h>
#include <stdexcept>
#include <variant>
#include <ward/rt/blocking.h>
#include <ward/rt/error.h>

namespace hostwarden::events {

namespace {

using StoreResult = ward::core::CoreErrorOr<void>;

/// What the blocking job hands back: the store's answer, or the text of the exception it threw.
using JobResult = std::variant<StoreResult, std::string>;

boost::asio::awaitable<StoreResult> store_on_blocking_pool(std::shared_ptr<BlockingSampleStore const> store, MetricSample sample)
{
    // NB: the job must not throw on the pool's thread; what it throws travels back as text.
    auto job = [store = std::move(store), sample = std::move(sample)]() -> JobResult {
        try {
            return (*store)(sample);
        } catch (...) {
            return ward::rt::exception_text(std::current_exception(), "the store call ended with an exception that is not a std::exception");
        }
    };
    auto result = co_await ward::rt::on_blocking_pool(std::move(job));
    if (auto* thrown = std::get_if<std::string>(&result))
        throw std::runtime_error(*thrown);
    co_return std::move(std::get<StoreResult>(result));
}

} // namespace

MetricSampleSink blocking_sample_sink(BlockingSampleStore store)
{
    auto shared = std::make_shared<BlockingSampleStore const>(std::move(store));
    return [shared](MetricSample sample) { return store_on_blocking_pool(shared, std::move(sample)); };
}

} // namespace hostwarden::events
