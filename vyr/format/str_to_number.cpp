#include "vyr/format/str_to_number.h"

#include <cmath>
#include <limits>

namespace NVyr::NStr
{
	namespace NPrivate
	{
		double fg_ScaleByPowerOf10(double _Mantissa, int32_t _Exponent) noexcept
		{
			static constexpr double c_ExactPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
				1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
			if (_Mantissa == 0.0 || _Exponent == 0)
				return _Mantissa;
			// A mantissa and a power both exact give a correctly rounded product or quotient.
			if (_Mantissa < 9007199254740992.0 && _Exponent >= -22 && _Exponent <= 22)
				return _Exponent > 0 ? _Mantissa * c_ExactPowers[_Exponent] : _Mantissa / c_ExactPowers[-_Exponent];
			if (_Exponent > -300 && _Exponent < 300)
				return _Exponent > 0 ? _Mantissa * std::pow(10.0, _Exponent) : _Mantissa / std::pow(10.0, -_Exponent);
			// Beyond that one power of ten would overflow or lose its digits: two halves.
			int32_t Half = _Exponent / 2;
			return _Mantissa * std::pow(10.0, Half) * std::pow(10.0, _Exponent - Half);
		}
	}

	float fg_DoubleToFloat(double _Value) noexcept
	{
		constexpr double c_Max = double(std::numeric_limits<float>::max());
		// Below half a step above the largest float a value still rounds to it; from there on to infinity.
		constexpr double c_Overflow = c_Max + 0x1p103;
		if (_Value >= c_Overflow)
			return std::numeric_limits<float>::infinity();
		if (_Value <= -c_Overflow)
			return -std::numeric_limits<float>::infinity();
		if (_Value > c_Max)
			return std::numeric_limits<float>::max();
		if (_Value < -c_Max)
			return -std::numeric_limits<float>::max();
		return float(_Value);
	}

	mint fg_DoubleToMint(double _Value) noexcept
	{
		// NaN fails both comparisons.
		if (_Value >= -9223372036854775808.0 && _Value < 9223372036854775808.0)
			return mint(_Value);
		return std::numeric_limits<mint>::min();
	}
}
