#pragma once
// Growable in-memory byte stream. Its first reservation is 2048 bytes and it doubles from there; moving the
// position back to 0 lets later writes reuse the storage from its start.

#include "vyr/container/vector.h"
#include "vyr/exception/exception.h"
#include "vyr/stream/binary_stream.h"

#include <cstdint>
#include <cstring>

namespace NVyr::NStream
{
	template <typename t_CBase = CBinaryStreamDefault, typename t_CVector = NContainer::TCVector<unsigned char, NMem::CAllocator_Heap>>
	class TCBinaryStreamMemory : public t_CBase
	{
	public:
		static constexpr int64_t mc_FirstReservation = 2048;

		TCBinaryStreamMemory() = default;

		// Writes at the position; a write past the length extends it and zero-fills the bytes skipped.
		void f_FeedBytes(void const *_pSource, int64_t _Count) override;
		// Raises "End of stream Overrun" and reads nothing when fewer than _Count bytes remain.
		void f_ConsumeBytes(void *_pDestination, int64_t _Count) override;
		[[nodiscard]] bool f_IsValid() const override { return true; }
		[[nodiscard]] bool f_IsAtEndOfStream() const override { return m_Position >= m_Length; }
		[[nodiscard]] int64_t f_GetPosition() const override { return m_Position; }
		// Any position from 0 up is accepted, also past the length.
		void f_SetPosition(int64_t _Position) override { fp_SetPositionInternal(_Position); }
		void f_SetPositionFromEnd(int64_t _Offset) override { fp_SetPositionInternal(fsp_Add(m_Length, _Offset)); }
		void f_AddPosition(int64_t _Offset) override { fp_SetPositionInternal(fsp_Add(m_Position, _Offset)); }
		[[nodiscard]] bool f_IsValidPosition(int64_t _Position) const override { return _Position >= 0 && _Position < m_Length; }
		[[nodiscard]] int64_t f_GetLength() const override { return m_Length; }
		// Shorter: only the length changes (the position stays, even past the end). Longer: the new bytes are zero.
		void f_SetLength(int64_t _Length) override;

		// The bytes [0, length); null until the first reservation.
		[[nodiscard]] unsigned char const *f_GetData() const noexcept { return m_pData; }
		// Bytes reserved.
		[[nodiscard]] int64_t f_GetCapacity() const noexcept { return m_Capacity; }

	private:
		static int64_t fsp_Add(int64_t _Base, int64_t _Offset);
		void fp_SetPositionInternal(int64_t _Position);
		void fp_Reserve(int64_t _Needed);
		void fp_ZeroFill(int64_t _From, int64_t _To) noexcept;

		int64_t m_Position = 0;
		int64_t m_Length = 0;
		int64_t m_Capacity = 0; // = the vector's length
		unsigned char *m_pData = nullptr; // = the vector's first byte
		t_CVector m_Data;
	};

	using CBinaryStreamMemory = TCBinaryStreamMemory<>;

	namespace NPrivate
	{
		[[noreturn]] void fg_RaisePositionLimit();
	}

	// ----------------------------------------------------------------------------------------------------

	template <typename t_CBase, typename t_CVector>
	int64_t TCBinaryStreamMemory<t_CBase, t_CVector>::fsp_Add(int64_t _Base, int64_t _Offset)
	{
		int64_t Result;
		if (__builtin_add_overflow(_Base, _Offset, &Result)) [[unlikely]]
			NPrivate::fg_RaisePositionLimit();
		return Result;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_SetPositionInternal(int64_t _Position)
	{
		if (_Position < 0) [[unlikely]]
			NPrivate::fg_RaisePositionLimit();
		m_Position = _Position;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_FeedBytes(void const *_pSource, int64_t _Count)
	{
		this->fsp_CheckCount(_Count);
		int64_t End = fsp_Add(m_Position, _Count);
		if (m_Capacity < End)
			fp_Reserve(End);
		if (m_Position > m_Length)
			fp_ZeroFill(m_Length, m_Position);
		if (_Count)
			std::memcpy(m_pData + m_Position, _pSource, size_t(_Count));
		m_Position = End;
		if (End > m_Length)
			m_Length = End;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_ConsumeBytes(void *_pDestination, int64_t _Count)
	{
		this->fsp_CheckCount(_Count);
		// Both are non-negative, so the difference cannot overflow; a position past the end leaves nothing.
		if (_Count > m_Length - m_Position) [[unlikely]]
			VYR_THROW(NException::CException, "End of stream Overrun");
		if (_Count)
			std::memcpy(_pDestination, m_pData + m_Position, size_t(_Count));
		m_Position += _Count;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_SetLength(int64_t _Length)
	{
		if (_Length < 0) [[unlikely]]
			NPrivate::fg_RaisePositionLimit();
		if (_Length <= m_Length)
		{
			m_Length = _Length;
			return;
		}
		if (m_Capacity < _Length)
			fp_Reserve(_Length);
		fp_ZeroFill(m_Length, _Length);
		m_Length = _Length;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_Reserve(int64_t _Needed)
	{
		if (m_Capacity == 0 && _Needed < mc_FirstReservation)
			_Needed = mc_FirstReservation;
		m_Capacity = int64_t(m_Data.f_Grow(size_t(_Needed)));
		m_pData = m_Data.f_GetArray();
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_ZeroFill(int64_t _From, int64_t _To) noexcept
	{
		std::memset(m_pData + _From, 0, size_t(_To - _From));
	}

	extern template class TCBinaryStreamMemory<>;
}
