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
		static constexpr mint mc_FirstReservation = 2048;

		TCBinaryStreamMemory() = default;

		// Writes at the position; a write past the length extends it and zero-fills the bytes skipped.
		void f_FeedBytes(void const *_pSource, mint _Count) override;
		// Raises "End of stream Overrun" and reads nothing when fewer than _Count bytes remain.
		void f_ConsumeBytes(void *_pDestination, mint _Count) override;
		[[nodiscard]] bool f_IsValid() const override { return true; }
		[[nodiscard]] bool f_IsAtEndOfStream() const override { return m_Position >= m_Length; }
		[[nodiscard]] mint f_GetPosition() const override { return m_Position; }
		// Any position from 0 up is accepted, also past the length.
		void f_SetPosition(mint _Position) override { fp_SetPositionInternal(_Position); }
		void f_SetPositionFromEnd(mint _Offset) override { fp_SetPositionInternal(fsp_Add(m_Length, _Offset)); }
		void f_AddPosition(mint _Offset) override { fp_SetPositionInternal(fsp_Add(m_Position, _Offset)); }
		[[nodiscard]] bool f_IsValidPosition(mint _Position) const override { return _Position >= 0 && _Position < m_Length; }
		[[nodiscard]] mint f_GetLength() const override { return m_Length; }
		// Shorter: only the length changes (the position stays, even past the end). Longer: the new bytes are zero.
		void f_SetLength(mint _Length) override;

		// The bytes [0, length); null until the first reservation.
		[[nodiscard]] unsigned char const *f_GetData() const noexcept { return m_pData; }
		// Bytes reserved.
		[[nodiscard]] mint f_GetCapacity() const noexcept { return m_Capacity; }

	private:
		static mint fsp_Add(mint _Base, mint _Offset);
		void fp_SetPositionInternal(mint _Position);
		void fp_Reserve(mint _Needed);
		void fp_ZeroFill(mint _From, mint _To) noexcept;

		mint m_Position = 0;
		mint m_Length = 0;
		mint m_Capacity = 0; // = the vector's length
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
	mint TCBinaryStreamMemory<t_CBase, t_CVector>::fsp_Add(mint _Base, mint _Offset)
	{
		mint Result;
		if (__builtin_add_overflow(_Base, _Offset, &Result)) [[unlikely]]
			NPrivate::fg_RaisePositionLimit();
		return Result;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_SetPositionInternal(mint _Position)
	{
		if (_Position < 0) [[unlikely]]
			NPrivate::fg_RaisePositionLimit();
		m_Position = _Position;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_FeedBytes(void const *_pSource, mint _Count)
	{
		this->fsp_CheckCount(_Count);
		mint End = fsp_Add(m_Position, _Count);
		auto const *pSource = static_cast<unsigned char const *>(_pSource);
		if (m_Capacity < End)
		{
			// A source inside our own bytes moves with them when the reservation replaces the buffer.
			auto const Source = reinterpret_cast<uintptr_t>(pSource);
			auto const Data = reinterpret_cast<uintptr_t>(m_pData);
			bool const bInside = m_pData && Source >= Data && Source < Data + uintptr_t(m_Capacity);
			fp_Reserve(End);
			if (bInside)
				pSource = m_pData + (Source - Data);
		}
		if (m_Position > m_Length)
			fp_ZeroFill(m_Length, m_Position);
		if (_Count)
			std::memmove(m_pData + m_Position, pSource, size_t(_Count)); // the source may overlap the destination
		m_Position = End;
		if (End > m_Length)
			m_Length = End;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_ConsumeBytes(void *_pDestination, mint _Count)
	{
		this->fsp_CheckCount(_Count);
		// Both are non-negative, so the difference cannot overflow; a position past the end leaves nothing.
		if (_Count > m_Length - m_Position) [[unlikely]]
			DVyrThrow(NException::CException, "End of stream Overrun");
		if (_Count)
			std::memcpy(_pDestination, m_pData + m_Position, size_t(_Count));
		m_Position += _Count;
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::f_SetLength(mint _Length)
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
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_Reserve(mint _Needed)
	{
		if (m_Capacity == 0 && _Needed < mc_FirstReservation)
			_Needed = mc_FirstReservation;
		m_Capacity = mint(m_Data.f_Grow(size_t(_Needed)));
		m_pData = m_Data.f_GetArray();
	}

	template <typename t_CBase, typename t_CVector>
	void TCBinaryStreamMemory<t_CBase, t_CVector>::fp_ZeroFill(mint _From, mint _To) noexcept
	{
		std::memset(m_pData + _From, 0, size_t(_To - _From));
	}

	extern template class TCBinaryStreamMemory<>;
}
