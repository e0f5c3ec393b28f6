/*
 * Builds and parses length-prefixed binary frames in memory. A writer appends a header and then
 * fields to the caller's buffer, and fills in the length last, when it finishes or is destroyed.
 * For received bytes, the scan checks the header and tells whether the whole frame is there; a
 * reader then takes the fields off the body in the order they were written. Both sides keep a
 * failure flag, so a caller can chain fields and check once at the end.
 */
#include "sdk/protocol/frame.h"

#include <cstring>

namespace NVyr::NSdk::NProtocol
{
	namespace
	{
		uint32_t fg_LoadU32(uint8_t const *_pData) noexcept
		{
			uint32_t Value;
			std::memcpy(&Value, _pData, 4);
			return Value;
		}
	}

	EFrameScan fg_ScanFrame(uint8_t const *_pData, size_t _Size, CFrameHeader &_oHeader) noexcept
	{
		if (_Size < mc_LengthFieldSize)
			return EFrameScan::mc_NeedMore;
		uint32_t Length = fg_LoadU32(_pData);
		// The length leaves out its own field. It is judged before the rest arrives, so no caller
		// waits for an impossible frame.
		if (Length < mc_HeaderLength - mc_LengthFieldSize || Length > mc_MaxFrameLength)
			return EFrameScan::mc_Bad;
		if (_Size < mc_HeaderLength)
			return EFrameScan::mc_NeedMore;
		uint16_t Message;
		uint16_t Zero;
		std::memcpy(&Message, _pData + 4, 2);
		std::memcpy(&Zero, _pData + 6, 2);
		// Valid messages form two runs, login to reply and mc_ResourceEnum up to but excluding
		// mc_End; the gap between is refused.
		if (Zero != 0 || Message < uint16_t(EMessage::mc_Login) || Message >= uint16_t(EMessage::mc_End)
			|| (Message > uint16_t(EMessage::mc_Reply) && Message < uint16_t(EMessage::mc_ResourceEnum)))
			return EFrameScan::mc_Bad;
		if (_Size - mc_LengthFieldSize < Length)
			return EFrameScan::mc_NeedMore;
		_oHeader.m_Length = Length;
		_oHeader.m_Message = EMessage(Message);
		_oHeader.m_Request = fg_LoadU32(_pData + 8);
		return EFrameScan::mc_Frame;
	}

	CFrameWriter::CFrameWriter(CBytes &_Buffer, EMessage _Message, uint32_t _Request, size_t _BodySize)
		: m_Buffer(_Buffer)
		, m_Start(_Buffer.f_GetLen())
		, m_End(m_Start)
	{
		// Given a body size, the buffer grows once and appends fill it in place; otherwise each
		// append grows it.
		if (_BodySize)
			m_Buffer.f_SetLen(m_Start + mc_HeaderLength + _BodySize, true);
		uint8_t Header[mc_HeaderLength] = {};
		uint16_t Message = uint16_t(_Message);
		std::memcpy(Header + 4, &Message, 2);
		std::memcpy(Header + 8, &_Request, 4);
		fp_Append(Header, sizeof(Header));
	}

	CFrameWriter::~CFrameWriter()
	{
		f_Finish();
	}

	void CFrameWriter::f_Finish() noexcept
	{
		uint32_t Length = uint32_t(m_End - m_Start - mc_LengthFieldSize);
		std::memcpy(m_Buffer.f_GetArray() + m_Start, &Length, 4);
	}

	void CFrameWriter::fp_Append(void const *_pData, size_t _Size)
	{
		// With 6 body bytes reserved, a second 4-byte field would straddle the end: nothing is
		// copied and m_End stays.
		if (m_End + _Size <= m_Buffer.f_GetLen())
			std::memcpy(m_Buffer.f_GetArray() + m_End, _pData, _Size);
		else if (m_End == m_Buffer.f_GetLen())
			m_Buffer.f_InsertLast(static_cast<uint8_t const *>(_pData), _Size);
		else
		{
			// More than the body size given: the frame is not whole.
			m_bOverrun = true;
			return;
		}
		m_End += _Size;
	}

	CFrameWriter &CFrameWriter::f_U32(uint32_t _Value)
	{
		fp_Append(&_Value, 4);
		return *this;
	}

	CFrameWriter &CFrameWriter::f_U64(uint64_t _Value)
	{
		fp_Append(&_Value, 8);
		return *this;
	}

	size_t fg_TextUnits(char16_t const *_pText) noexcept
	{
		size_t Count = 0;
		// Stops one unit past the limit, enough for f_Text to refuse the text.
		if (_pText)
			while (_pText[Count] && Count <= mc_MaxTextUnits)
				++Count;
		return Count;
	}

	CFrameWriter &CFrameWriter::f_Text(char16_t const *_pText)
	{
		return f_Text(_pText, fg_TextUnits(_pText));
	}

	CFrameWriter &CFrameWriter::f_Text(char16_t const *_pUnits, size_t _Count)
	{
		if (_Count > mc_MaxTextUnits)
		{
			m_bTextTooLong = true;
			return *this;
		}
		f_U32(uint32_t(_Count));
		if (_Count)
			fp_Append(_pUnits, _Count * 2);
		return *this;
	}

	void CTextView::f_CopyTo(char16_t *_pDestination) const noexcept
	{
		if (m_Count)
			std::memcpy(_pDestination, m_pUnits, size_t(m_Count) * 2);
		// The destination needs room for m_Count + 1 units.
		_pDestination[m_Count] = 0;
	}

	bool CFrameReader::fp_Take(void *_pOut, size_t _Size) noexcept
	{
		if (m_bBad || m_Left < _Size)
		{
			m_bBad = true;
			return false;
		}
		std::memcpy(_pOut, m_pData, _Size);
		m_pData += _Size;
		m_Left -= _Size;
		return true;
	}

	bool CFrameReader::f_U32(uint32_t &_oValue) noexcept
	{
		return fp_Take(&_oValue, 4);
	}

	bool CFrameReader::f_I32(int32_t &_oValue) noexcept
	{
		return fp_Take(&_oValue, 4);
	}

	bool CFrameReader::f_U64(uint64_t &_oValue) noexcept
	{
		return fp_Take(&_oValue, 8);
	}

	bool CFrameReader::f_Text(CTextView &_oText) noexcept
	{
		uint32_t Count;
		if (!f_U32(Count))
			return false;
		if (Count > mc_MaxTextUnits || m_Left < size_t(Count) * 2)
		{
			m_bBad = true;
			return false;
		}
		for (uint32_t i = 0; i < Count; ++i)
		{
			// A zero unit would end the copied text early; bytes 41 00 pass, 00 00 do not.
			if (m_pData[2 * i] == 0 && m_pData[2 * i + 1] == 0)
			{
				m_bBad = true;
				return false;
			}
		}
		// The view points into the body, so it must not outlive those bytes.
		_oText.m_pUnits = m_pData;
		_oText.m_Count = Count;
		m_pData += size_t(Count) * 2;
		m_Left -= size_t(Count) * 2;
		return true;
	}

	bool CFrameReader::f_Count(uint32_t &_oCount, size_t _EntrySize, uint32_t _Max) noexcept
	{
		if (!f_U32(_oCount))
			return false;
		// Dividing avoids an overflowing product: 20 bytes left hold two 8-byte entries, so a
		// count of 3 fails. _EntrySize must not be 0.
		if (_oCount > _Max || m_Left / _EntrySize < _oCount)
		{
			m_bBad = true;
			return false;
		}
		return true;
	}
}
