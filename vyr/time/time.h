#pragma once
// The library's point in time: whole seconds since an epoch far before year 0 plus a binary fraction of a
// second, so that every calendar date is a positive count and sub-second arithmetic needs no floating point.
// Seconds -1 means unset. The same type holds spans (time-zone offsets, periods).

#include "vyr/time/calendar.h"

#include <compare>
#include <cstddef>
#include <cstdint>

namespace NVyr::NTime
{
	class CTime
	{
	public:
		// One second in fraction units; a fraction always lies in [0, mc_FractionUnit).
		static constexpr uint64_t mc_FractionUnit = 0x7FFFFFFED032C55Eull;
		// 0000-01-01 00:00:00 in seconds after the epoch.
		static constexpr int64_t mc_CalendarOrigin = 0x34A855BDDCBA000ll;
		// 1601-01-01 00:00:00 UTC, the origin of the system's file times.
		static constexpr int64_t mc_FileTimeOrigin = 0x34A8567A12E3980ll;

		int64_t m_Seconds = -1;
		uint64_t m_Fraction = 0;

		constexpr CTime() noexcept = default;
		constexpr CTime(int64_t _Seconds, uint64_t _Fraction) noexcept
			: m_Seconds(_Seconds)
			, m_Fraction(_Fraction)
		{
		}

		[[nodiscard]] static constexpr CTime fs_Unset() noexcept { return CTime(); }
		[[nodiscard]] constexpr bool f_IsSet() const noexcept { return m_Seconds != -1; }

		// Calendar fields; an unset time or one before 0000-01-01 gives zeros with month 1 and day 1.
		[[nodiscard]] CCalendar f_GetCalendar() const noexcept;

		// Adds seconds and fractions, carrying one second when the fractions reach a whole one.
		constexpr CTime &operator+=(CTime const &_Other) noexcept;
		[[nodiscard]] friend constexpr CTime operator+(CTime _Left, CTime const &_Right) noexcept { return _Left += _Right; }

		constexpr CTime &f_AddSeconds(int64_t _Seconds) noexcept
		{
			m_Seconds += _Seconds;
			return *this;
		}

		// Whole seconds from _Earlier to this time: the seconds difference, less one when this fraction is the smaller.
		[[nodiscard]] constexpr int64_t f_WholeSecondsSince(CTime const &_Earlier) const noexcept
		{
			return m_Seconds - _Earlier.m_Seconds - (m_Fraction < _Earlier.m_Fraction ? 1 : 0);
		}

		// A span of _Seconds (finite, 0 or more) as a time to add; what waits in seconds turn into deadlines with.
		[[nodiscard]] static constexpr CTime fs_FromSeconds(double _Seconds) noexcept
		{
			int64_t const Whole = int64_t(_Seconds);
			uint64_t Fraction = uint64_t((_Seconds - double(Whole)) * double(mc_FractionUnit));
			return CTime(Whole, Fraction < mc_FractionUnit ? Fraction : mc_FractionUnit - 1);
		}
		// Seconds from _Earlier to this time, negative when this one is earlier: how long a wait for it lasts.
		[[nodiscard]] constexpr double f_SecondsSince(CTime const &_Earlier) const noexcept
		{
			return double(m_Seconds - _Earlier.m_Seconds) + (double(m_Fraction) - double(_Earlier.m_Fraction)) / double(mc_FractionUnit);
		}

		friend constexpr bool operator==(CTime const &, CTime const &) noexcept = default;
		friend constexpr std::strong_ordering operator<=>(CTime const &, CTime const &) noexcept = default;
	};

	static_assert(sizeof(CTime) == 16);
	static_assert(offsetof(CTime, m_Seconds) == 0);
	static_assert(offsetof(CTime, m_Fraction) == 8);

	constexpr CTime &CTime::operator+=(CTime const &_Other) noexcept
	{
		m_Seconds += _Other.m_Seconds;
		// Both fractions lie below the unit (< 2^63), so the sum fits in 64 bits.
		m_Fraction += _Other.m_Fraction;
		if (m_Fraction >= mc_FractionUnit)
		{
			m_Fraction -= mc_FractionUnit;
			++m_Seconds;
		}
		return *this;
	}
}
