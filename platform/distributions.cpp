#include "platform/distributions.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace tarvix::platform {
namespace {

namespace bp = boost::math::policies;

// Every error becomes a value (NaN for a domain error, an infinity for an overflow), so nothing
// throws. Doubles are evaluated in double precision, not promoted to long double, so that the
// results are the same bits on every machine that has IEEE binary64.
using NoThrowPolicy =
    bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
               bp::overflow_error<bp::ignore_error>, bp::underflow_error<bp::ignore_error>,
               bp::denorm_error<bp::ignore_error>, bp::evaluation_error<bp::ignore_error>,
               bp::rounding_error<bp::ignore_error>, bp::indeterminate_result_error<bp::ignore_error>,
               bp::promote_float<false>, bp::promote_double<false>>;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double sqrt_two = 1.4142135623730951;

bool positive_and_finite(double x) { return x > 0.0 && std::isfinite(x); }

// The policy raises nothing; this only keeps a stray library exception (an allocation failure in
// a series, say) from leaving the module.
template <typename Function>
double guarded(Function function) {
  try {
    return function();
  } catch (const std::exception&) {
    return not_a_number;
  }
}

}  // namespace

double complementary_error_function(double x) {
  return guarded([&] { return boost::math::erfc(x, NoThrowPolicy()); });
}

double standard_normal_cdf(double z) {
  return 0.5 * complementary_error_function((0.0 - z) / (1.0 * sqrt_two));
}

double gamma_function(double x) {
  return guarded([&] { return boost::math::tgamma(x, NoThrowPolicy()); });
}

double log_gamma_function(double x) {
  return guarded([&] { return boost::math::lgamma(x, NoThrowPolicy()); });
}

double student_t_cdf(double t, double degrees_of_freedom) {
  return guarded([&] {
    const boost::math::students_t_distribution<double, NoThrowPolicy> distribution(degrees_of_freedom);
    return boost::math::cdf(distribution, t);
  });
}

double fisher_f_cdf(double x, double numerator_degrees, double denominator_degrees) {
  if (std::isnan(x) || !positive_and_finite(numerator_degrees) || !positive_and_finite(denominator_degrees))
    return not_a_number;
  if (x <= 0.0) return 0.0;
  if (std::isinf(x)) return 1.0;
  return guarded([&] {
    const boost::math::fisher_f_distribution<double, NoThrowPolicy> distribution(numerator_degrees,
                                                                                 denominator_degrees);
    return boost::math::cdf(distribution, x);
  });
}

double inverse_gamma_cdf(double p, double shape, double rate) {
  if (!positive_and_finite(shape) || !positive_and_finite(rate) || !(p >= 0.0 && p <= 1.0)) return not_a_number;
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  return guarded([&] {
    const boost::math::gamma_distribution<double, NoThrowPolicy> distribution(shape, 1.0 / rate);
    return boost::math::quantile(distribution, p);
  });
}

}  // namespace tarvix::platform
