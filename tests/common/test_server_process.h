#pragma once
// Runs the test server as a child process on a free loopback port, with a pipe to its console.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace NVyrTest
{
	class CChildProcess;
}

namespace NVyr::NSdkTest
{
	class CTestServerProcess
	{
	public:
		// _Data: a file path, or empty for the in-memory store. _Port 0 takes any free port. _Options go after
		// the others; _FileLimit (not 0) is the server's descriptor limit, soft and hard. _bErrorsRead: its
		// standard error comes to the test (f_ReadErrorsUntil) instead of the test's own.
		explicit CTestServerProcess(std::string const &_Data = {}, uint32_t _Port = 0, std::vector<std::string> const &_Options = {},
			uint64_t _FileLimit = 0, bool _bErrorsRead = false);
		~CTestServerProcess();
		CTestServerProcess(CTestServerProcess const &) = delete;
		CTestServerProcess &operator=(CTestServerProcess const &) = delete;

		[[nodiscard]] bool f_IsListening() const noexcept { return m_Port != 0; }
		[[nodiscard]] uint32_t f_GetPort() const noexcept { return m_Port; }
		[[nodiscard]] pid_t f_GetPid() const noexcept;
		// One console command and its answer line.
		std::string f_Command(std::string const &_Command);
		// Console lines, their answers not read; false when not all of them went.
		bool f_SendLines(std::string const &_Lines);
		// Its standard output so far, read until it holds _Text or _Seconds have passed.
		std::string f_ReadOutputUntil(std::string const &_Text, double _Seconds);
		// Its standard error so far, read until it holds _Text or _Seconds have passed (_bErrorsRead).
		std::string f_ReadErrorsUntil(std::string const &_Text, double _Seconds);
		// SIGTERM and wait up to _WaitSeconds: the exit status, or -1 (also when it did not stop in time).
		int f_Stop(int _WaitSeconds = 30);
		void f_Kill();

	private:
		std::string fp_ReadLine();
		std::unique_ptr<NVyrTest::CChildProcess> m_pProcess; // null once killed
		uint32_t m_Port = 0;
	};

	// "localhost" as the SDK takes it.
	inline constexpr char16_t const *mc_Host = u"127.0.0.1";
}
