#pragma once
// A pattern written into a block of memory and checked back, for tests of what a heap keeps of a block's
// content across moves, resizes and other threads' use. The bytes of a page differ from those of the next
// page at the same offset, so content shifted by whole pages shows.

#include <gtest/gtest.h>

#include <cstdint>

namespace NVyrTest
{
	// The bytes a pattern covers: the first m_Head and the last m_Tail bytes of a block, and a word at every
	// 64 KiB between them (where a record kept inside a large block would sit). fs_EveryByte covers all.
	class CBlockPattern
	{
	public:
		constexpr CBlockPattern(uint64_t _Head, uint64_t _Tail)
			: m_Head(_Head)
			, m_Tail(_Tail)
		{
		}
		[[nodiscard]] static constexpr CBlockPattern fs_EveryByte() { return CBlockPattern(UINT64_MAX, 0); }

		void f_Fill(void *_pBlock, uint64_t _Size, uint32_t _Seed) const
		{
			auto *p = static_cast<uint8_t *>(_pBlock);
			f_ForEach(_Size, [&](uint64_t _i) { p[_i] = fs_Byte(_Seed, _i); });
		}
		// The pattern f_Fill wrote with _Seed into a block of _Size bytes, as far as its first _Upto bytes hold it.
		[[nodiscard]] ::testing::AssertionResult f_Holds(void const *_pBlock, uint64_t _Size, uint32_t _Seed, uint64_t _Upto = UINT64_MAX) const
		{
			auto const *p = static_cast<uint8_t const *>(_pBlock);
			uint64_t Changed = UINT64_MAX;
			f_ForEach(
				_Size,
				[&](uint64_t _i) {
					if (Changed == UINT64_MAX && p[_i] != fs_Byte(_Seed, _i))
						Changed = _i;
				},
				_Upto);
			if (Changed == UINT64_MAX)
				return ::testing::AssertionSuccess();
			return ::testing::AssertionFailure() << "byte " << Changed << " of " << _Size << " changed";
		}

		// Visits the offsets of the covered bytes of a block of _Size below _Upto, each once.
		template <typename t_FVisit>
		void f_ForEach(uint64_t _Size, t_FVisit &&_fVisit, uint64_t _Upto = UINT64_MAX) const
		{
			uint64_t const End = _Size < _Upto ? _Size : _Upto;
			uint64_t const Head = _Size < m_Head ? _Size : m_Head;
			uint64_t const TailStart = _Size - (_Size - Head < m_Tail ? _Size - Head : m_Tail);
			for (uint64_t i = 0; i < Head && i < End; ++i)
				_fVisit(i);
			for (uint64_t i = 65536; i + 8 <= TailStart && i < End; i += 65536)
			{
				if (i >= Head)
				{
					for (uint64_t j = i; j < i + 8 && j < End; ++j)
						_fVisit(j);
				}
			}
			for (uint64_t i = TailStart; i < End; ++i)
				_fVisit(i);
		}

	private:
		[[nodiscard]] static uint8_t fs_Byte(uint32_t _Seed, uint64_t _i) { return uint8_t(_Seed + _i + _i / 4093); }

		uint64_t m_Head;
		uint64_t m_Tail;
	};
}
