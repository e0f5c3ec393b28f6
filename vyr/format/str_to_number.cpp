#include "vyr/format/str_to_number.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace NVyr::NStr
{
	namespace NPrivate
	{
		double fg_DecimalToDouble(char (&_Digits)[mc_DecimalBufferSize], int32_t _nDigits, int64_t _Exponent) noexcept
		{
			// Far beyond the range either way; keeps the exponent text short.
			constexpr int64_t c_Limit = 1000000;
			_Exponent = _Exponent > c_Limit ? c_Limit : _Exponent < -c_Limit ? -c_Limit
																			 : _Exponent;
			char *pEnd = _Digits + _nDigits;
			*pEnd++ = 'e';
			pEnd = std::to_chars(pEnd, _Digits + mc_DecimalBufferSize, _Exponent).ptr;
			double Value = 0.0;
			// Out of range leaves Value alone: the first digit is nonzero, so the magnitude decides which end.
			if (std::from_chars(_Digits, pEnd, Value).ec == std::errc::result_out_of_range)
				return _nDigits + _Exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
			return Value;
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
