// The statistical functions the analyses take from a numerical library: the complementary error
// function, the gamma function and its logarithm, and the distribution functions of Student's t
// (location 0, scale 1), Fisher-Snedecor F and the inverse of the gamma distribution function.
// None of them throws or fails: an argument outside a function's domain gives NaN, an overflow
// gives an infinity, and the infinite ends of the real line give the limits of the distribution.
// Thread-safety: pure functions; safe from any thread.
#pragma once

namespace tarvix::platform {

// erfc(x) = 1 - erf(x); erfc(+inf) = 0, erfc(-inf) = 2, NaN for NaN.
double complementary_error_function(double x);

// The standard normal distribution function, formed from erfc as 0.5 erfc((0 - z) / (1 sqrt 2)),
// so that every caller gets the same bits; 0 at -inf, 1 at +inf, NaN for NaN.
double standard_normal_cdf(double z);

// Gamma(x); NaN at its poles (0 and the negative integers), +inf where it overflows.
double gamma_function(double x);

// ln |Gamma(x)|; +inf at the poles.
double log_gamma_function(double x);

// P(T <= t) for Student's t with `degrees_of_freedom` > 0 (an infinite count gives the normal
// distribution). NaN for a NaN argument or degrees of freedom that are not positive.
double student_t_cdf(double t, double degrees_of_freedom);

// P(F <= x) for the Fisher-Snedecor distribution with the given numerator and denominator degrees
// of freedom (both > 0). 0 for x <= 0, 1 for x = +inf, NaN for a NaN or an invalid parameter.
double fisher_f_cdf(double x, double numerator_degrees, double denominator_degrees);

// The x at which the gamma distribution with this shape (> 0) and rate (> 0) reaches
// probability p in [0, 1]: 0 at p = 0, +inf at p = 1, NaN outside the domain.
double inverse_gamma_cdf(double p, double shape, double rate);

}  // namespace tarvix::platform
