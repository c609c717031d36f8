#pragma once

// A row of the command table binds three functions: the reader of the
// arguments (wire/), the use case and the encoder of its answer (wire/).
//
//   task<read_message_get, message_get, message_detail_to_json>("message_get", Gate::Unlocked)
//
// The row's form says where the use case runs, and the use case's type must
// agree at compile time: a `task` runs an awaitable use case, `main_thread`
// and `main_on_worker` a plain one. The reader's input must be the use
// case's, and the encoder must take its output (a use case giving nothing
// has no encoder and answers null).

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/command_context.hpp>
#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>

#include <asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace larkspine::mail::desktop::commands {

namespace rows {

// The parts of a use case's type; only the two use-case forms have them.
template <class F>
struct UseCaseType {
  static constexpr bool is_use_case = false;
};
template <class Out, class In>
struct UseCaseType<Result<Out> (*)(CommandContext&, In)> {
  static constexpr bool is_use_case = true;
  static constexpr bool awaits = false;
  using Input = std::remove_cvref_t<In>;
  using Output = Out;
};
template <class Out, class In>
struct UseCaseType<asio::awaitable<Result<Out>> (*)(CommandContext&, In)> {
  static constexpr bool is_use_case = true;
  static constexpr bool awaits = true;
  using Input = std::remove_cvref_t<In>;
  using Output = Out;
};

// The input an argument reader gives.
template <class F>
struct ReaderType {
  static constexpr bool is_reader = false;
};
template <class In>
struct ReaderType<std::expected<In, std::string> (*)(Args&)> {
  static constexpr bool is_reader = true;
  using Input = In;
};

template <auto Run>
using UseCaseOf = UseCaseType<decltype(Run)>;

template <auto Read, auto Run, auto Encode>
consteval bool row_agrees() {
  static_assert(UseCaseOf<Run>::is_use_case,
                "a use case is Result<Out>(CommandContext&, In) or asio::awaitable<Result<Out>>(CommandContext&, In)");
  static_assert(ReaderType<decltype(Read)>::is_reader, "an argument reader is std::expected<In, std::string>(Args&)");
  using Input = typename UseCaseOf<Run>::Input;
  using Output = typename UseCaseOf<Run>::Output;
  static_assert(std::same_as<typename ReaderType<decltype(Read)>::Input, Input>,
                "the reader gives the use case's input");
  if constexpr (std::is_same_v<decltype(Encode), std::nullptr_t>) {
    static_assert(std::is_void_v<Output>, "a use case with an answer names its encoder");
  } else {
    static_assert(!std::is_void_v<Output>, "a use case that answers null has no encoder");
    static_assert(std::is_invocable_r_v<std::string, decltype(Encode), const Output&>,
                  "the encoder takes the use case's output");
  }
  return true;
}

// The JSON answer of a use case's result.
template <auto Encode, class Output>
Result<std::string> encoded(Result<Output> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<Output>) {
    return std::string("null");
  } else {
    return Encode(*result);
  }
}

// The row's handler: reads the arguments and binds them to the use case.
template <auto Read, auto Run, auto Encode>
std::expected<Prepared, std::string> decode(Args& args) {
  using Output = typename UseCaseOf<Run>::Output;
  auto input = Read(args);
  if (!input) return std::unexpected(std::move(input.error()));
  if constexpr (UseCaseOf<Run>::awaits) {
    return Prepared(
        TaskBody([input = std::move(*input)](CommandContext& context) mutable -> asio::awaitable<Result<std::string>> {
          co_return encoded<Encode, Output>(co_await Run(context, std::move(input)));
        }));
  } else {
    return Prepared(Body([input = std::move(*input)](CommandContext& context) mutable -> Result<std::string> {
      return encoded<Encode, Output>(Run(context, std::move(input)));
    }));
  }
}

}  // namespace rows

// A command that runs as its own task on the runtime.
template <auto Read, auto Run, auto Encode = nullptr>
consteval CommandSpec task(std::string_view name, Gate gate) {
  static_assert(rows::row_agrees<Read, Run, Encode>());
  static_assert(rows::UseCaseOf<Run>::awaits, "a task row runs an awaitable use case");
  return CommandSpec{name, gate, Runs::Task, &rows::decode<Read, Run, Encode>};
}

// A command that runs on the main thread, in the order of the invocations.
template <auto Read, auto Run, auto Encode = nullptr>
consteval CommandSpec main_thread(std::string_view name, Gate gate) {
  static_assert(rows::row_agrees<Read, Run, Encode>());
  static_assert(!rows::UseCaseOf<Run>::awaits, "a main-thread row runs a plain use case");
  return CommandSpec{name, gate, Runs::Main, &rows::decode<Read, Run, Encode>};
}

// A command in the main-thread order whose long work runs on a worker.
template <auto Read, auto Run, auto Encode = nullptr>
consteval CommandSpec main_on_worker(std::string_view name, Gate gate) {
  static_assert(rows::row_agrees<Read, Run, Encode>());
  static_assert(!rows::UseCaseOf<Run>::awaits, "a main-on-worker row runs a plain use case");
  return CommandSpec{name, gate, Runs::MainOnWorker, &rows::decode<Read, Run, Encode>};
}

}  // namespace larkspine::mail::desktop::commands
