#pragma once
// The library's UTF-8 codec. Malformed input never fails: the decoder yields what it gathered
// (a stray continuation byte is its own value, a cut sequence the bits read so far) and the encoder
// writes any 32-bit value, in up to six bytes.

#include <cstdint>

namespace NVyr::NStr
{
	// Reads code points from [begin, end); 0 at the end of the range or at a zero byte.
	class CUtf8Iterator
	{
	public:
		CUtf8Iterator(char const *_pBegin, char const *_pEnd) noexcept
			: m_pPos(reinterpret_cast<uint8_t const *>(_pBegin))
			, m_pEnd(reinterpret_cast<uint8_t const *>(_pEnd))
		{
		}

		[[nodiscard]] uint32_t f_Next() noexcept;
		[[nodiscard]] char const *f_GetPosition() const noexcept { return reinterpret_cast<char const *>(m_pPos); }

	private:
		uint8_t const *m_pPos;
		uint8_t const *m_pEnd;
	};

	// Number of bytes fg_EncodeUtf8CodePoint writes for the value.
	[[nodiscard]] constexpr uint32_t fg_Utf8EncodedSize(uint32_t _CodePoint) noexcept
	{
		return _CodePoint < 0x80 ? 1 : _CodePoint < 0x800 ? 2 : _CodePoint < 0x10000 ? 3 : _CodePoint < 0x200000 ? 4 : _CodePoint < 0x4000000 ? 5 : 6;
	}

	// Writes the value at the cursor and advances it; writes nothing and returns false when the bytes would pass _pEnd.
	inline bool fg_EncodeUtf8CodePoint(uint32_t _CodePoint, char *&_pCursor, char const *_pEnd) noexcept;

	// Template and inline bodies

	inline uint32_t CUtf8Iterator::f_Next() noexcept
	{
		if (m_pPos >= m_pEnd)
			return 0;
		uint32_t Lead = *m_pPos++;
		if (Lead < 0xC0)
			return Lead; // ASCII, a zero byte, or a continuation byte without a lead
		uint32_t nOnes = uint32_t(__builtin_clz(~(Lead << 24)));
		uint32_t Value = nOnes >= 8 ? Lead : Lead & ((1u << (7 - nOnes)) - 1);
		for (uint32_t i = 1; i < nOnes && m_pPos < m_pEnd && (*m_pPos & 0xC0) == 0x80; ++i)
			Value = (Value << 6) | (*m_pPos++ & 0x3F);
		return Value;
	}

	inline bool fg_EncodeUtf8CodePoint(uint32_t _CodePoint, char *&_pCursor, char const *_pEnd) noexcept
	{
		uint32_t c = _CodePoint;
		uint32_t nBytes = fg_Utf8EncodedSize(c);
		if (_pEnd - _pCursor < ptrdiff_t(nBytes))
			return false;
		auto *pOut = reinterpret_cast<uint8_t *>(_pCursor);
		static constexpr uint8_t c_LeadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
		static constexpr uint8_t c_LeadBits[7] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
		if (nBytes == 1)
			pOut[0] = uint8_t(c);
		else
		{
			for (uint32_t i = nBytes - 1; i > 0; --i, c >>= 6)
				pOut[i] = uint8_t(0x80 | (c & 0x3F));
			pOut[0] = uint8_t(c_LeadMarks[nBytes] | (c & c_LeadBits[nBytes]));
		}
		_pCursor += nBytes;
		return true;
	}
}
