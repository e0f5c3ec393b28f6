/*
 * Starts the server executable with arguments built from the constructor's parameters and learns
 * its port from the first line it prints. Commands then go through its input pipe and answers come
 * back from its output, one line at a time. Stopping keeps the child object, so remaining output
 * can still be asked for; killing drops it, after which the other methods return -1, false or an
 * empty string.
 */
#include "tests/common/test_server_process.h"

#include "tests/common/child_process.h"

#include <csignal>

namespace NVyr::NSdkTest
{
	CTestServerProcess::CTestServerProcess(
		std::string const &_Data, uint32_t _Port, std::vector<std::string> const &_Options, uint64_t _FileLimit, bool _bErrorsRead)
	{
		std::vector<std::string> Arguments;
		if (_Data.empty())
			Arguments.push_back("--memory");
		else
			Arguments.insert(Arguments.end(), {"--data", _Data});
		Arguments.insert(Arguments.end(), {"--port", std::to_string(_Port), "--database", "Main"});
		Arguments.insert(Arguments.end(), _Options.begin(), _Options.end());
		// The input pipe is what f_Command and f_SendLines write to.
		m_pProcess = std::make_unique<NVyrTest::CChildProcess>(QVZ_TEST_SERVER_PATH, Arguments,
			NVyrTest::CChildOptions()
				.f_Input(NVyrTest::CChildOptions::EInput_Pipe)
				.f_FileLimit(_FileLimit)
				.f_Error(_bErrorsRead ? NVyrTest::CChildOptions::EError_Pipe : NVyrTest::CChildOptions::EError_Inherit));
		std::string Line = fp_ReadLine();
		auto Colon = Line.rfind(':');
		if (Line.rfind("Listening on ", 0) == 0 && Colon != std::string::npos)
			m_Port = uint32_t(std::stoul(Line.substr(Colon + 1)));
	}

	CTestServerProcess::~CTestServerProcess()
	{
		// A clean stop, so that a sanitizer build of the server checks its shutdown too.
		f_Stop();
		f_Kill();
	}

	pid_t CTestServerProcess::f_GetPid() const noexcept
	{
		return m_pProcess ? m_pProcess->f_GetPid() : -1;
	}

	std::string CTestServerProcess::fp_ReadLine()
	{
		// Bounded: a server that says nothing for 20 s has failed the test anyway.
		std::string Line = m_pProcess->f_ReadLine(20);
		// Timeout and end of output both become an empty string, which callers cannot tell from a
		// blank line.
		return Line == "<timeout>" || Line == "<end>" ? std::string() : Line;
	}

	std::string CTestServerProcess::f_Command(std::string const &_Command)
	{
		if (!m_pProcess || !m_pProcess->f_Write(_Command + "\n"))
			return {};
		// Takes the next unread line, so answers left over from f_SendLines have to be read first
		// or they are mistaken for this one's.
		return fp_ReadLine();
	}

	bool CTestServerProcess::f_SendLines(std::string const &_Lines)
	{
		return m_pProcess && m_pProcess->f_Write(_Lines);
	}

	std::string CTestServerProcess::f_ReadOutputUntil(std::string const &_Text, double _Seconds)
	{
		return m_pProcess ? m_pProcess->f_ReadUntil(_Text, _Seconds, NVyrTest::CChildProcess::EStream_Output) : std::string();
	}

	std::string CTestServerProcess::f_ReadErrorsUntil(std::string const &_Text, double _Seconds)
	{
		return m_pProcess ? m_pProcess->f_ReadUntil(_Text, _Seconds, NVyrTest::CChildProcess::EStream_Error) : std::string();
	}

	int CTestServerProcess::f_Stop(int _WaitSeconds)
	{
		if (!m_pProcess)
			return -1;
		m_pProcess->f_Signal(SIGTERM);
		// Still running after the wait: f_Kill ends it.
		if (m_pProcess->f_Wait(_WaitSeconds) < 0)
			return -1;
		int const Status = m_pProcess->f_Status();
		// A server ended by a signal has no exit status and gives -1, just like one that did not
		// stop in time.
		return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
	}

	void CTestServerProcess::f_Kill()
	{
		// Leaves the pointer null, which makes a repeated kill, or the destructor after an
		// explicit one, do nothing.
		m_pProcess.reset();
	}
}
