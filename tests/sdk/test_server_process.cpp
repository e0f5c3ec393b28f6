/*
 * Runs the test server as a child process with its standard input and output on pipes, learns the
 * port from its first line of output, then trades console commands for one-line answers. The
 * process id and the two pipe ends are the shared state: f_Stop clears the id once the child is
 * reaped, and f_Kill ends what is left and resets the pipe ends to -1. The destructor calls them
 * in that order, and both may be called again.
 */
#include "test_server_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace NVyr::NSdkTest
{
	CTestServerProcess::CTestServerProcess(std::string const &_Data, uint32_t _Port, std::vector<std::string> const &_Options, uint64_t _FileLimit)
	{
		int ToServer[2], FromServer[2];
		// Close-on-exec leaves the server just the copies made by dup2. With the write end of its
		// own input pipe still open, it would not see the end of input.
		if (pipe2(ToServer, O_CLOEXEC) != 0 || pipe2(FromServer, O_CLOEXEC) != 0)
			return;
		std::vector<std::string> Args{QVZ_TEST_SERVER_PATH};
		if (_Data.empty())
			Args.push_back("--memory");
		else
			Args.insert(Args.end(), {"--data", _Data});
		Args.insert(Args.end(), {"--port", std::to_string(_Port), "--database", "Main"});
		Args.insert(Args.end(), _Options.begin(), _Options.end());
		std::vector<char *> Argv;
		for (std::string &Arg : Args)
			Argv.push_back(Arg.data());
		Argv.push_back(nullptr);
		m_Pid = fork();
		if (m_Pid == 0)
		{
			dup2(ToServer[0], STDIN_FILENO);
			dup2(FromServer[1], STDOUT_FILENO);
			if (_FileLimit)
			{
				// Set in the child, so the test's own limit stays as it is.
				rlimit Limit{_FileLimit, _FileLimit};
				setrlimit(RLIMIT_NOFILE, &Limit);
			}
			execv(QVZ_TEST_SERVER_PATH, Argv.data());
			_exit(127);
		}
		// With the parent's copy of the write end closed, a server that dies ends the read at once
		// instead of after the 20 s.
		close(ToServer[0]);
		close(FromServer[1]);
		m_Console = ToServer[1];
		m_Answers = FromServer[0];
		std::string Line = fp_ReadLine();
		// The last colon, as an IPv6 address holds colons too.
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

	// Reads byte by byte, so that nothing behind the line break is taken from the next answer.
	std::string CTestServerProcess::fp_ReadLine()
	{
		std::string Line;
		for (;;)
		{
			pollfd Poll{m_Answers, POLLIN, 0};
			// Bounded: a server that says nothing for 20 s has failed the test anyway.
			if (poll(&Poll, 1, 20000) <= 0)
				return Line;
			char Char;
			if (read(m_Answers, &Char, 1) != 1 || Char == '\n')
				return Line;
			Line += Char;
		}
	}

	std::string CTestServerProcess::f_Command(std::string const &_Command)
	{
		std::string Line = _Command + "\n";
		if (write(m_Console, Line.data(), Line.size()) != ssize_t(Line.size()))
			return {};
		return fp_ReadLine();
	}

	int CTestServerProcess::f_Stop(int _WaitSeconds)
	{
		if (m_Pid <= 0)
			return -1;
		kill(m_Pid, SIGTERM);
		int Status = 0;
		// Polls every 10 ms: 5 seconds make 500 rounds.
		for (int i = 0; i < _WaitSeconds * 100; ++i)
		{
			pid_t Done = waitpid(m_Pid, &Status, WNOHANG);
			if (Done == m_Pid)
			{
				m_Pid = -1;
				return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
			}
			if (Done < 0)
				break;
			usleep(10000);
		}
		// Still running: f_Kill ends it.
		return -1;
	}

	void CTestServerProcess::f_Kill()
	{
		if (m_Pid > 0)
		{
			kill(m_Pid, SIGKILL);
			waitpid(m_Pid, nullptr, 0);
			m_Pid = -1;
		}
		if (m_Console >= 0)
			close(m_Console);
		if (m_Answers >= 0)
			close(m_Answers);
		m_Console = m_Answers = -1;
	}
}
