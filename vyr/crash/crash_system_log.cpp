// Telling the user: standard error and the system log, written without the C library's locks.
#include "platform/console.h"
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// The system log's record, sent to its socket from a buffer of this frame: syslog() takes a lock the
		// faulting thread may hold and allocates for long texts. A log that is not listening, or whose
		// queue is full, misses the record; nothing waits.
		void fg_WriteSystemLog(char const *_pText, size_t _Size) noexcept
		{
			char Record[8192];
			CCrashText Text;
			Text.f_Init(Record, sizeof(Record));
			static constexpr char const *mc_apMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
			CCrashTime const Now = fg_LocalNow();
			(Text << "<").f_Decimal(LOG_USER | LOG_CRIT) << ">" << mc_apMonths[(Now.m_Month - 1) % 12] << " ";
			if (Now.m_Day < 10)
				Text << " ";
			Text.f_Decimal(Now.m_Day) << " ";
			Text.f_Decimal(Now.m_Hour, 2) << ":";
			Text.f_Decimal(Now.m_Minute, 2) << ":";
			Text.f_Decimal(Now.m_Second, 2) << " " << program_invocation_short_name << "[";
			Text.f_Decimal(getpid()) << "]: ";
			Text.f_Append(_pText, _Size);
			int Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (Socket < 0)
				return;
			sockaddr_un Address{};
			Address.sun_family = AF_UNIX;
			memcpy(Address.sun_path, "/dev/log", sizeof("/dev/log"));
			ssize_t Ignored = sendto(Socket, Text.f_GetData(), Text.f_GetSize(), MSG_DONTWAIT | MSG_NOSIGNAL,
				reinterpret_cast<sockaddr const *>(&Address), sizeof(Address));
			(void)Ignored;
			close(Socket);
		}
	}

	// The text and a line end to standard error, when it is still the installation's; a closed pipe there
	// ends neither the report nor the process (the writes hold SIGPIPE back).
	void fg_WriteStdError(char const *_pText, size_t _Size) noexcept
	{
		int const File = NPlatform::fg_GetKeptStdError();
		if (File < 0)
			return;
		if (NPlatform::fg_WriteAll(File, _pText, _Size))
			NPlatform::fg_WriteAll(File, "\r\n", 2);
	}

	void fg_WriteStdErrorAndLog(char const *_pText, size_t _Size) noexcept
	{
		fg_WriteStdError(_pText, _Size);
		fg_WriteSystemLog(_pText, _Size);
	}
}
