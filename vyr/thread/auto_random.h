#pragma once
// A small xorshift generator of 32-bit values, one per thread, seeded from the processor's time-stamp counter on
// its first use in each thread, so threads never share or lock a generator.

#include <cstddef>
#include <cstdint>
#include <cstring>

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
			// x and y are read and written as one 8-byte word, z alone: every read then matches the shape of the
			// last step's writes, so it is forwarded from them (mixed widths stall the next step's reads).
			uint64_t XY;
			std::memcpy(&XY, static_cast<void const *>(this), sizeof(XY));
			uint32_t T = uint32_t(XY);
			uint32_t Y = uint32_t(XY >> 32);
			uint32_t Z = m_Z;
			T ^= T << 16;
			T ^= T >> 5;
			T ^= T << 1;
			uint32_t New = T ^ Y ^ Z;
			XY = uint64_t(Y) | (uint64_t(Z) << 32);
			std::memcpy(static_cast<void *>(this), &XY, sizeof(XY));
			m_Z = New;
			return New;
		}

		// A value in [_Low, _High) after one step; _Low without a step when the range is empty.
		int64_t f_GetInRange(int64_t _Low, int64_t _High) noexcept
		{
			if (_High <= _Low)
				return _Low;
			// Unsigned so that ranges wider than the signed limit neither overflow nor go negative.
			uint64_t Range = uint64_t(_High) - uint64_t(_Low);
			uint32_t Value = f_Next() & 0x7FFFFFFF;
			// The same remainder; a 32-bit division takes a fraction of a 64-bit one's time.
			if (Range <= UINT32_MAX) [[likely]]
				return int64_t(uint64_t(_Low) + Value % uint32_t(Range));
			return int64_t(uint64_t(_Low) + Value % Range);
		}

	private:
		static CAutoRandom fsp_FromCycleCounter() noexcept;
	};

	static_assert(sizeof(CAutoRandom) == 12 && offsetof(CAutoRandom, m_Y) == 4 && offsetof(CAutoRandom, m_Z) == 8);

	// Identifier of the per-thread generators' storage slot, written as 16 hexadecimal digits.
	inline constexpr uint64_t mc_AutoRandomStorageId = 213534;

	// The calling thread's generator, created and seeded on its first use and destroyed when the thread ends.
	// The process-wide storage is built on first use and destroyed through the exit list (priority 128).
	[[nodiscard]] CAutoRandom &fg_GetAutoRandomStorage();
}
