#pragma once
// Byte stream over a buffered file (vyr/file/file.h): it holds the file and forwards every operation to it,
// so text readers and writers of streams read and write files. Open the file through f_GetFile.

#include "vyr/file/file.h"
#include "vyr/stream/binary_stream.h"

namespace NVyr::NStream
{
	class CBinaryStreamFile : public CBinaryStream
	{
	public:
		CBinaryStreamFile() noexcept = default;
		// Closes the file, which writes its dirty block back; a failure there is not passed on.
		~CBinaryStreamFile() override = default;

		[[nodiscard]] NFile::CFile &f_GetFile() noexcept { return m_File; }
		[[nodiscard]] NFile::CFile const &f_GetFile() const noexcept { return m_File; }

		void f_FeedBytes(void const *_pSource, mint _Count) override { m_File.f_Write(_pSource, _Count); }
		void f_ConsumeBytes(void *_pDestination, mint _Count) override { m_File.f_Read(_pDestination, _Count); }
		[[nodiscard]] bool f_IsValid() const override { return m_File.f_IsOpen(); }
		[[nodiscard]] bool f_IsAtEndOfStream() const override { return m_File.f_IsAtEnd(); }
		[[nodiscard]] mint f_GetPosition() const override { return m_File.f_GetPosition(); }
		void f_SetPosition(mint _Position) override { m_File.f_SetPosition(_Position); }
		void f_SetPositionFromEnd(mint _Offset) override { m_File.f_SetPositionFromEnd(_Offset); }
		void f_AddPosition(mint _Offset) override { m_File.f_AddPosition(_Offset); }
		[[nodiscard]] bool f_IsValidPosition(mint _Position) const override { return m_File.f_IsValidPosition(_Position); }
		void f_Flush(bool _bSkipSystemFlush) override { m_File.f_Flush(_bSkipSystemFlush); }
		// Writes the dirty block back; a cached file takes the largest power of two not above _Bytes as its block.
		void f_SetCacheSize(mint _Bytes) override { m_File.f_SetCacheSize(_Bytes); }
		[[nodiscard]] mint f_GetLength() const override { return m_File.f_GetLength(); }
		void f_SetLength(mint _Length) override { m_File.f_SetLength(_Length); }

	private:
		NFile::CFile m_File;
	};
}
