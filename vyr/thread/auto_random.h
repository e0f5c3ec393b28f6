#pragma once
// A small xorshift generator of 32-bit values, one per thread, seeded from the processor's time-stamp counter on
// its first use in each thread, so threads never share or lock a generator.

#include <cstdint>

namespace NVyr::NMisc
{
	class CAutoRandom
	{
	public:
		// Stand-ins for zero seed words; a zero word would leave the generator stuck at zero.
		static constexpr uint32_t mc_DefaultX = 123456789;
		static constexpr uint32_t mc_DefaultY = 362436069;
		static constexpr uint32_t mc_DefaultZ = 0x9647CFB5;

		uint32_t m_X;
		uint32_t m_Y;
		uint32_t m_Z;

		// Seeds with zero words replaced by the defaults, then steps three times so that every word has been
		// replaced once before the first value is drawn.
		CAutoRandom(uint32_t _X, uint32_t _Y, uint32_t _Z) noexcept;
		// Seeds from three reads of this processor's cycle counter: what each thread's generator starts from.
		CAutoRandom() noexcept;

		// Seeds from three consecutive cycle-counter reads.
		[[nodiscard]] static CAutoRandom fs_FromCycleCounts(uint64_t _First, uint64_t _Second, uint64_t _Third) noexcept
		{
			return CAutoRandom(uint32_t(_Third), uint32_t(_Second >> 32), uint32_t(_First));
		}

		// One xorshift step; the value is the new z.
		uint32_t f_Next() noexcept
		{
			uint32_t T = m_X;
			T ^= T << 16;
			T ^= T >> 5;
			T ^= T << 1;
			m_X = m_Y;
			m_Y = m_Z;
			m_Z = T ^ m_X ^ m_Y;
			return m_Z;
		}

		// A value in [_Low, _High) after one step; _Low without a step when the range is empty.
		int64_t f_GetInRange(int64_t _Low, int64_t _High) noexcept
		{
			if (_High <= _Low)
				return _Low;
			// Unsigned so that ranges wider than the signed limit neither overflow nor go negative.
			uint64_t Range = uint64_t(_High) - uint64_t(_Low);
			return int64_t(uint64_t(_Low) + uint64_t(f_Next() & 0x7FFFFFFF) % Range);
		}

	private:
		static CAutoRandom fsp_FromCycleCounter() noexcept;
	};

	static_assert(sizeof(CAutoRandom) == 12);

	// Identifier of the per-thread generators' storage slot, written as 16 hexadecimal digits.
	inline constexpr uint64_t mc_AutoRandomStorageId = 213534;

	// The calling thread's generator, created and seeded on its first use and destroyed when the thread ends.
	// The process-wide storage is built on first use and destroyed through the exit list (priority 128).
	[[nodiscard]] CAutoRandom &fg_GetAutoRandomStorage();
}
