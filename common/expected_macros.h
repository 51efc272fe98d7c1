#ifndef MOSAICOR_COMMON_EXPECTED_MACROS_H_
#define MOSAICOR_COMMON_EXPECTED_MACROS_H_

#include <expected>
#include <type_traits>
#include <utility>

// One-line propagation of std::expected failures, in the manner of Abseil's
// RETURN_IF_ERROR and ASSIGN_OR_RETURN.
//
//   MOSAICOR_RETURN_IF_ERROR(write_catalog(dir, catalog));
//   MOSAICOR_ASSIGN_OR_RETURN(auto bundle, read_input_bundle(options));
//   MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, open_read_only(path), [&](const IoError& e) {
//     return ToolError::io("read", path, e);
//   });
//
// The optional last argument turns the failure into the caller's error type.
// The operand must be a std::expected: anything else (a bool, a pointer, an
// optional) would test a different "failed" and is refused at compile time.

#define MOSAICOR_EXPECTED_CONCAT_INNER(a, b) a##b
#define MOSAICOR_EXPECTED_CONCAT(a, b) MOSAICOR_EXPECTED_CONCAT_INNER(a, b)
#define MOSAICOR_EXPECTED_TMP MOSAICOR_EXPECTED_CONCAT(mosaicor_expected_, __LINE__)
#define MOSAICOR_EXPECTED_PICK(_1, _2, _3, name, ...) name

namespace mosaicor::expected_internal {

template <typename T>
inline constexpr bool kIsExpected = false;
template <typename T, typename E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;

#define MOSAICOR_EXPECTED_REQUIRE(tmp)                                                   \
  static_assert(::mosaicor::expected_internal::kIsExpected<std::remove_cvref_t<decltype(tmp)>>, \
                "the operand of MOSAICOR_RETURN_IF_ERROR or MOSAICOR_ASSIGN_OR_RETURN must be a std::expected")

struct PassError {
  template <typename E>
  E&& operator()(E&& error) const {
    return std::forward<E>(error);
  }
};

}  // namespace mosaicor::expected_internal

#define MOSAICOR_RETURN_IF_ERROR_IMPL(tmp, expr, map)                     \
  do {                                                                    \
    auto&& tmp = (expr);                                                  \
    MOSAICOR_EXPECTED_REQUIRE(tmp);                                       \
    if (!tmp) return std::unexpected((map)(std::move(tmp).error()));      \
  } while (0)

#define MOSAICOR_RETURN_IF_ERROR_1(expr) \
  MOSAICOR_RETURN_IF_ERROR_IMPL(MOSAICOR_EXPECTED_TMP, expr, ::mosaicor::expected_internal::PassError{})
#define MOSAICOR_RETURN_IF_ERROR_2(expr, map) \
  MOSAICOR_RETURN_IF_ERROR_IMPL(MOSAICOR_EXPECTED_TMP, expr, map)
#define MOSAICOR_RETURN_IF_ERROR(...)                                                            \
  MOSAICOR_EXPECTED_PICK(__VA_ARGS__, _unused, MOSAICOR_RETURN_IF_ERROR_2,              \
                         MOSAICOR_RETURN_IF_ERROR_1)(__VA_ARGS__)

#define MOSAICOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, map)           \
  auto tmp = (expr);                                                  \
  MOSAICOR_EXPECTED_REQUIRE(tmp);                                     \
  if (!tmp) return std::unexpected((map)(std::move(tmp).error()));    \
  lhs = std::move(*tmp)

#define MOSAICOR_ASSIGN_OR_RETURN_2(lhs, expr)                          \
  MOSAICOR_ASSIGN_OR_RETURN_IMPL(MOSAICOR_EXPECTED_TMP, lhs, expr,      \
                                 ::mosaicor::expected_internal::PassError{})
#define MOSAICOR_ASSIGN_OR_RETURN_3(lhs, expr, map) \
  MOSAICOR_ASSIGN_OR_RETURN_IMPL(MOSAICOR_EXPECTED_TMP, lhs, expr, map)
#define MOSAICOR_ASSIGN_OR_RETURN(...)                                                           \
  MOSAICOR_EXPECTED_PICK(__VA_ARGS__, MOSAICOR_ASSIGN_OR_RETURN_3,                      \
                         MOSAICOR_ASSIGN_OR_RETURN_2, _unused)(__VA_ARGS__)

#endif  // MOSAICOR_COMMON_EXPECTED_MACROS_H_
