#pragma once
// Cuts received bytes into whole frames. Frames that arrive whole are handed on straight from the read
// buffer; only the start of an unfinished frame is kept, so an idle connection holds no buffer at all.

#include "sdk/protocol/frame.h"

#include <cstring>

namespace NVyr::NSdk::NProtocol
{
	class CFrameAssembler
	{
	public:
		// Calls _fFrame(header, body) for each whole frame; false when a header is bad or _fFrame refused a
		// frame (the connection is then to be closed). May raise CExceptionMemory.
		template <typename t_FFrame>
		bool f_Feed(uint8_t const *_pData, size_t _Size, t_FFrame &&_fFrame);
		void f_Clear() noexcept { m_Partial.f_Clear(); }

	private:
		CBytes m_Partial;
	};

	template <typename t_FFrame>
	bool CFrameAssembler::f_Feed(uint8_t const *_pData, size_t _Size, t_FFrame &&_fFrame)
	{
		bool bBuffered = !m_Partial.f_IsEmpty();
		if (bBuffered)
		{
			m_Partial.f_InsertLast(_pData, _Size);
			_pData = m_Partial.f_GetArray();
			_Size = m_Partial.f_GetLen();
		}
		size_t Used = 0;
		for (;;)
		{
			CFrameHeader Header;
			EFrameScan Scan = fg_ScanFrame(_pData + Used, _Size - Used, Header);
			if (Scan == EFrameScan::mc_Bad)
				return false;
			if (Scan == EFrameScan::mc_NeedMore)
				break;
			if (!_fFrame(Header, _pData + Used + mc_HeaderLength, size_t(Header.m_Length) - (mc_HeaderLength - mc_LengthFieldSize)))
				return false;
			Used += mc_LengthFieldSize + Header.m_Length;
		}
		size_t Left = _Size - Used;
		if (!bBuffered)
		{
			if (Left)
				m_Partial.f_InsertLast(_pData + Used, Left);
		}
		else if (Left == 0)
			m_Partial.f_Clear();
		else if (Used)
		{
			std::memmove(m_Partial.f_GetArray(), m_Partial.f_GetArray() + Used, Left);
			m_Partial.f_SetLen(Left);
		}
		return true;
	}
}
