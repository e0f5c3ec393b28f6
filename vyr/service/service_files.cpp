// A stop-gap over POSIX calls until the library's buffered files arrive; the interface stays.

#include "vyr/service/service_files.h"

#include "platform/error_text.h"
#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/stream/binary_stream_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NVyr::NService::NPrivate
{
	using NStr::CStr;

	namespace
	{
		[[noreturn]] void fg_RaiseFileError(char const *_pCall, CStr const &_Path, int _Error)
		{
			char ErrorText[256];
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("Linux returned an error from {}({}): {}");
			CStr Message = Format.f_AddArg(_pCall).f_AddArg(_Path).f_AddArg(NPlatform::fg_ErrorText(_Error, ErrorText, sizeof(ErrorText))).f_GetStr();
			VYR_THROW(NFile::CExceptionFile, Message);
		}

		struct CFd
		{
			// A negative value means no descriptor is held, so after a failed open the destructor
			// closes nothing.
			int m_Fd = -1;
			~CFd()
			{
				if (m_Fd >= 0)
					::close(m_Fd);
			}
		};
	}

	CStr fg_GetExecutablePath()
	{
		char Path[4096];
		// readlink writes no terminator, so one byte of the buffer is held back for the zero set
		// below.
		ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof(Path) - 1);
		if (Length < 0)
			fg_RaiseFileError("readlink", CStr("/proc/self/exe"), errno);
		Path[Length] = 0;
		return CStr(Path, NStr::EStrEncoding_Utf);
	}

	bool fg_Exists(CStr const &_Path)
	{
		struct stat Stat;
		// stat follows symbolic links, so a link whose target is gone counts as absent, as does a
		// path that cannot be examined for any other reason.
		return ::stat(_Path.f_GetStr(), &Stat) == 0;
	}

	NStr::CMStr fg_ReadFileToString(CStr const &_Path)
	{
		CFd File{::open(_Path.f_GetStr(), O_RDONLY | O_CLOEXEC)};
		if (File.m_Fd < 0)
			fg_RaiseFileError("open", _Path, errno);
		NStream::CBinaryStreamMemory Stream;
		char Buffer[4096];
		for (;;)
		{
			ssize_t Read = ::read(File.m_Fd, Buffer, sizeof(Buffer));
			if (Read < 0 && errno == EINTR)
				continue;
			if (Read < 0)
				fg_RaiseFileError("read", _Path, errno);
			if (Read == 0)
				break;
			Stream.f_FeedBytes(Buffer, Read);
		}
		Stream.f_SetPosition(0);
		NStr::CMStr Text;
		Text.f_ReadTextStream(Stream, true);
		return Text;
	}

	void fg_WriteStringToFile(CStr const &_Path, CStr const &_Text)
	{
		CFd File{::open(_Path.f_GetStr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
		if (File.m_Fd < 0)
			fg_RaiseFileError("open", _Path, errno);
		char const *pData = _Text.f_GetStr();
		size_t Left = size_t(_Text.f_GetLength());
		// write may take fewer bytes than asked: with 10000 left and 4096 taken, the next round
		// offers the remaining 5904 from the advanced pointer.
		while (Left)
		{
			ssize_t Written = ::write(File.m_Fd, pData, Left);
			if (Written < 0 && errno == EINTR)
				continue;
			if (Written < 0)
				fg_RaiseFileError("write", _Path, errno);
			pData += Written;
			Left -= size_t(Written);
		}
		// The descriptor leaves the guard before it is closed. Otherwise the destructor would
		// close the same number again, which another thread may have been given meanwhile.
		int Fd = File.m_Fd;
		File.m_Fd = -1;
		// On Linux an interrupted close has already released the descriptor, so EINTR is neither
		// retried nor raised.
		if (::close(Fd) != 0 && errno != EINTR)
			fg_RaiseFileError("close", _Path, errno);
	}

	void fg_DeleteFile(CStr const &_Path)
	{
		if (::unlink(_Path.f_GetStr()) != 0 && errno != ENOENT)
			fg_RaiseFileError("unlink", _Path, errno);
	}
}
