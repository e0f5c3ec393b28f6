#pragma once
// Child processes of a test: a program started with the pipes, terminal, environment and limits it asks
// for, read and signalled while it runs and awaited with a bound; a program run to its end with its output,
// standard error and end collected; and a piece of the test run in a forked child under an alarm.
// Crash reports of the children land in a folder of this test run (VyrCrashDumpDir), never beside the tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace NVyrTest
{
	// How a child ended: its status from waitpid, and what it wrote when that was collected.
	struct CChildResult
	{
		std::string m_Output;
		std::string m_Error;
		int m_Status = -1; // from waitpid; -1 when the child could not be started

		[[nodiscard]] bool f_Passed() const { return m_Status >= 0 && WIFEXITED(m_Status) && WEXITSTATUS(m_Status) == 0; }
		[[nodiscard]] std::string f_Text() const
		{
			if (m_Status < 0)
				return "not started";
			if (WIFEXITED(m_Status))
				return "exit " + std::to_string(WEXITSTATUS(m_Status));
			if (WIFSIGNALED(m_Status))
				return WTERMSIG(m_Status) == SIGALRM ? std::string("hung") : std::string("signal ") + strsignal(WTERMSIG(m_Status));
			return "status " + std::to_string(m_Status);
		}
	};

	// The crash folder of this test run, made once and removed with what the reports left in it at exit;
	// children and death-test children inherit their parent's.
	inline std::string const &fg_TestCrashFolder()
	{
		static constexpr char mc_Prefix[] = "/tmp/vyr_crash_test.";
		struct CFolder
		{
			std::string m_Path;
			bool m_bOwned = false;
			CFolder()
			{
				char const *pInherited = getenv("VyrCrashDumpDir");
				if (pInherited && std::string_view(pInherited).starts_with(mc_Prefix))
				{
					m_Path = pInherited;
					return;
				}
				std::string Template = std::string(mc_Prefix) + "XXXXXX";
				m_bOwned = mkdtemp(Template.data()) != nullptr;
				m_Path = m_bOwned ? Template : "/tmp";
				setenv("VyrCrashDumpDir", m_Path.c_str(), 1);
			}
			~CFolder()
			{
				std::error_code Error;
				if (m_bOwned)
					std::filesystem::remove_all(m_Path, Error);
			}
		};
		static CFolder const s_Folder;
		return s_Folder.m_Path;
	}

	// What a started program gets besides its arguments; by default the test's own environment, standard
	// input and standard error, and its standard output into a pipe the test reads.
	struct CChildOptions
	{
		enum EInput
		{
			EInput_Inherit,
			EInput_Null,
			EInput_Pipe // written with f_Write
		};
		enum EError
		{
			EError_Inherit,
			EError_Pipe, // a pipe of its own (EStream_Error)
			EError_Output, // into the output's pipe
			EError_Terminal, // a pseudo-terminal in raw mode, as when run by hand (EStream_Error)
		};

		// Each sets its member, for options made in place: CChildOptions().f_Input(...).f_Error(...).
		CChildOptions &f_Environment(std::vector<std::string> _Environment) { return m_Environment = std::move(_Environment), *this; }
		CChildOptions &f_Unset(std::vector<std::string> _Unset) { return m_Unset = std::move(_Unset), *this; }
		CChildOptions &f_Input(EInput _Input) { return m_Input = _Input, *this; }
		CChildOptions &f_Error(EError _Error) { return m_Error = _Error, *this; }
		CChildOptions &f_OutputUnread() { return m_bOutputUnread = true, *this; }
		CChildOptions &f_OwnGroup() { return m_bOwnGroup = true, *this; }
		CChildOptions &f_FileLimit(uint64_t _Limit) { return m_FileLimit = _Limit, *this; }

		std::vector<std::string> m_Environment; // NAME=VALUE, in place of an inherited variable of that name
		std::vector<std::string> m_Unset; // names of inherited variables the program does not get
		EInput m_Input = EInput_Inherit;
		EError m_Error = EError_Inherit;
		bool m_bOutputUnread = false; // the output's pipe has no reader: writes to it fail
		bool m_bOwnGroup = false; // a process group of its own, led by it
		uint64_t m_FileLimit = 0; // not 0: its descriptor limit, soft and hard
	};

	// A program in a child process, killed and awaited when this goes if it has not ended by then.
	class CChildProcess
	{
	public:
		enum EStream
		{
			EStream_Output,
			EStream_Error
		};

		CChildProcess(std::string const &_Program, std::vector<std::string> const &_Arguments, CChildOptions const &_Options = {})
		{
			(void)fg_TestCrashFolder();
			// Everything the child needs is made here: between fork and exec it only moves descriptors.
			std::vector<char *> Arguments{const_cast<char *>(_Program.c_str())};
			for (std::string const &Argument : _Arguments)
				Arguments.push_back(const_cast<char *>(Argument.c_str()));
			Arguments.push_back(nullptr);
			std::vector<char *> Environment;
			for (char **ppVariable = environ; *ppVariable; ++ppVariable)
			{
				std::string_view Name(*ppVariable, std::strcspn(*ppVariable, "="));
				auto fNamed = [&](std::string_view _Variable) { return _Variable.substr(0, _Variable.find('=')) == Name; };
				if (std::none_of(_Options.m_Unset.begin(), _Options.m_Unset.end(), fNamed)
					&& std::none_of(_Options.m_Environment.begin(), _Options.m_Environment.end(), fNamed))
					Environment.push_back(*ppVariable);
			}
			for (std::string const &Variable : _Options.m_Environment)
				Environment.push_back(const_cast<char *>(Variable.c_str()));
			Environment.push_back(nullptr);

			int Input[2] = {-1, -1};
			int Output[2] = {-1, -1};
			int Error[2] = {-1, -1};
			int Terminal = -1;
			auto fCloseAll = [&] {
				for (int File : {Input[0], Input[1], Output[0], Output[1], Error[0], Error[1], Terminal})
				{
					if (File >= 0)
						::close(File);
				}
			};
			bool bReady = ::pipe2(Output, O_CLOEXEC) == 0;
			if (bReady && _Options.m_Input == CChildOptions::EInput_Pipe)
				bReady = ::pipe2(Input, O_CLOEXEC) == 0;
			else if (bReady && _Options.m_Input == CChildOptions::EInput_Null)
				bReady = (Input[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
			if (bReady && _Options.m_Error == CChildOptions::EError_Pipe)
				bReady = ::pipe2(Error, O_CLOEXEC) == 0;
			else if (bReady && _Options.m_Error == CChildOptions::EError_Terminal)
			{
				Error[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
				bReady = Error[0] >= 0 && ::grantpt(Error[0]) == 0 && ::unlockpt(Error[0]) == 0;
				if (bReady)
					bReady = (Terminal = ::open(::ptsname(Error[0]), O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0;
				// Bytes as written: no LF to CR LF on the way.
				termios Mode;
				if (bReady && ::tcgetattr(Terminal, &Mode) == 0)
				{
					::cfmakeraw(&Mode);
					::tcsetattr(Terminal, TCSANOW, &Mode);
				}
			}
			EXPECT_TRUE(bReady) << std::strerror(errno);
			if (!bReady)
			{
				fCloseAll();
				return;
			}
			if (_Options.m_bOutputUnread)
			{
				::close(Output[0]);
				Output[0] = -1;
			}
			int const ErrorTo = _Options.m_Error == CChildOptions::EError_Output ? Output[1]
				: _Options.m_Error == CChildOptions::EError_Pipe                 ? Error[1]
				: _Options.m_Error == CChildOptions::EError_Terminal             ? Terminal
																				 : -1;
			rlimit const FileLimit{_Options.m_FileLimit, _Options.m_FileLimit};

			m_Pid = ::fork();
			if (m_Pid == 0)
			{
				if (_Options.m_bOwnGroup)
					::setpgid(0, 0);
				if (Input[0] >= 0)
					::dup2(Input[0], STDIN_FILENO);
				::dup2(Output[1], STDOUT_FILENO);
				if (ErrorTo >= 0)
					::dup2(ErrorTo, STDERR_FILENO);
				if (_Options.m_FileLimit)
					::setrlimit(RLIMIT_NOFILE, &FileLimit);
				::execve(Arguments[0], Arguments.data(), Environment.data());
				::_exit(127);
			}
			EXPECT_GT(m_Pid, 0) << std::strerror(errno);
			// Both sides set the group, so that a signal to it cannot come before the child has joined it.
			if (m_Pid > 0 && _Options.m_bOwnGroup)
				::setpgid(m_Pid, m_Pid);
			m_Input = std::exchange(Input[1], -1);
			m_Streams[EStream_Output].m_File = std::exchange(Output[0], -1);
			m_Streams[EStream_Error].m_File = std::exchange(Error[0], -1);
			fCloseAll();
		}
		~CChildProcess()
		{
			if (m_Pid > 0 && !m_bEnded)
			{
				::kill(m_Pid, SIGKILL);
				fp_Reap(0);
			}
			for (int File : {m_Input, m_Streams[0].m_File, m_Streams[1].m_File})
			{
				if (File >= 0)
					::close(File);
			}
		}
		CChildProcess(CChildProcess const &) = delete;
		CChildProcess &operator=(CChildProcess const &) = delete;

		[[nodiscard]] pid_t f_GetPid() const { return m_Pid; }
		void f_Signal(int _Signal) const
		{
			if (m_Pid > 0 && !m_bEnded)
				::kill(m_Pid, _Signal);
		}
		// To its whole process group (m_bOwnGroup), as a terminal sends Ctrl-C.
		void f_SignalGroup(int _Signal) const
		{
			if (m_Pid > 0)
				::kill(-m_Pid, _Signal);
		}

		// Its standard input, with EInput_Pipe; false when not all of it went.
		bool f_Write(std::string_view _Text)
		{
			return m_Input >= 0 && ::write(m_Input, _Text.data(), _Text.size()) == ssize_t(_Text.size());
		}

		// What the stream has brought so far, read until it holds _Text (any: until its end), it ends, or
		// _Seconds have passed.
		std::string const &f_ReadUntil(std::string_view _Text, double _Seconds, EStream _Stream = EStream_Output)
		{
			auto const Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			CStream &Stream = m_Streams[_Stream];
			while (Stream.m_File >= 0 && (_Text.empty() || Stream.m_Text.find(_Text) == std::string::npos))
			{
				auto const Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
				if (Left <= 0)
					break;
				fp_Pump(int(std::min<int64_t>(Left, 50)));
			}
			return Stream.m_Text;
		}
		// Everything the stream brings until its end, however long that takes.
		std::string const &f_ReadAll(EStream _Stream = EStream_Output)
		{
			while (m_Streams[_Stream].m_File >= 0)
				fp_Pump(-1);
			return m_Streams[_Stream].m_Text;
		}
		[[nodiscard]] bool f_HasEnded(EStream _Stream) const { return m_Streams[_Stream].m_File < 0; }

		// The output's next line (without its end), or "<timeout>" after _Seconds, or "<end>" at its end.
		std::string f_ReadLine(double _Seconds)
		{
			CStream &Stream = m_Streams[EStream_Output];
			size_t End = Stream.m_Text.find('\n', m_LineStart);
			if (End == std::string::npos)
			{
				size_t const Searched = Stream.m_Text.size();
				auto const Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
				while (Stream.m_File >= 0 && Stream.m_Text.find('\n', Searched) == std::string::npos
					&& std::chrono::steady_clock::now() < Deadline)
				{
					auto const Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
					fp_Pump(int(std::clamp<int64_t>(Left, 1, 50)));
				}
				End = Stream.m_Text.find('\n', m_LineStart);
				if (End == std::string::npos)
					return Stream.m_File < 0 ? "<end>" : "<timeout>";
			}
			std::string Line = Stream.m_Text.substr(m_LineStart, End - m_LineStart);
			m_LineStart = End + 1;
			return Line;
		}

		// Still running; a child that has ended is awaited here, its status kept.
		[[nodiscard]] bool f_IsRunning() { return m_Pid > 0 && !fp_Reap(WNOHANG); }
		// Its exit code, or 128 + the signal that ended it; -1 when it did not end within _Seconds (a negative
		// _Seconds waits as long as it takes).
		int f_Wait(double _Seconds)
		{
			if (m_Pid <= 0)
				return -1;
			auto const Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			if (_Seconds < 0)
				fp_Reap(0);
			while (!fp_Reap(WNOHANG) && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			if (!m_bEnded)
				return -1;
			return WIFEXITED(m_Status) ? WEXITSTATUS(m_Status) : 128 + WTERMSIG(m_Status);
		}
		// Its status from waitpid once it has ended; -1 before.
		[[nodiscard]] int f_Status() const { return m_bEnded ? m_Status : -1; }

	private:
		struct CStream
		{
			int m_File = -1;
			std::string m_Text;
		};

		// Reads what is there on every open stream at once, waiting up to _Milliseconds (-1: until some
		// comes): a child that fills one pipe while the test waits on the other would never end.
		void fp_Pump(int _Milliseconds)
		{
			pollfd Files[2];
			CStream *pStreams[2];
			int nFiles = 0;
			for (CStream &Stream : m_Streams)
			{
				if (Stream.m_File >= 0)
				{
					Files[nFiles] = {Stream.m_File, POLLIN, 0};
					pStreams[nFiles++] = &Stream;
				}
			}
			if (nFiles == 0 || ::poll(Files, nfds_t(nFiles), _Milliseconds) <= 0)
				return;
			char Buffer[4096];
			for (int i = 0; i < nFiles; ++i)
			{
				if (!Files[i].revents)
					continue;
				ssize_t nRead = ::read(Files[i].fd, Buffer, sizeof(Buffer));
				if (nRead > 0)
					pStreams[i]->m_Text.append(Buffer, size_t(nRead));
				else if (nRead == 0 || errno != EINTR) // a terminal whose last writer went reads EIO
				{
					::close(pStreams[i]->m_File);
					pStreams[i]->m_File = -1;
				}
			}
		}
		// True once the child has ended, awaited with _Flags.
		bool fp_Reap(int _Flags)
		{
			if (m_bEnded)
				return true;
			int Status = 0;
			pid_t Done;
			while ((Done = ::waitpid(m_Pid, &Status, _Flags)) < 0 && errno == EINTR)
			{
			}
			if (Done == m_Pid)
			{
				m_Status = Status;
				m_bEnded = true;
			}
			return m_bEnded;
		}

		pid_t m_Pid = -1;
		bool m_bEnded = false;
		int m_Status = -1;
		int m_Input = -1;
		CStream m_Streams[2];
		size_t m_LineStart = 0;
	};

	// Runs _Program to its end: its output, its standard error and its status.
	inline CChildResult fg_RunProgram(std::string const &_Program, std::vector<std::string> const &_Arguments)
	{
		CChildOptions Options;
		Options.m_Error = CChildOptions::EError_Pipe;
		CChildProcess Child(_Program, _Arguments, Options);
		CChildResult Result;
		Result.m_Output = Child.f_ReadAll(CChildProcess::EStream_Output);
		Result.m_Error = Child.f_ReadAll(CChildProcess::EStream_Error);
		if (Child.f_Wait(-1) >= 0)
			Result.m_Status = Child.f_Status();
		return Result;
	}

	// Whether this process was started by fg_RunCurrentTestAlone to run one test.
	inline bool fg_RunsOneTestAlone()
	{
		return getenv("VyrTestAlone") != nullptr;
	}

	// Runs the current test again in a process of its own, where nothing that earlier tests of the executable
	// left behind reaches it: its output and standard error together, and its end.
	inline CChildResult fg_RunCurrentTestAlone()
	{
		::testing::TestInfo const *pTest = ::testing::UnitTest::GetInstance()->current_test_info();
		std::string const Name = std::string(pTest->test_suite_name()) + "." + pTest->name();
		// Its own report and shards would take the place of this run's.
		CChildProcess Child("/proc/self/exe", {"--gtest_filter=" + Name},
			CChildOptions()
				.f_Environment({"VyrTestAlone=1"})
				.f_Unset({"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
				.f_Error(CChildOptions::EError_Output));
		CChildResult Result;
		Result.m_Output = Child.f_ReadAll();
		if (Child.f_Wait(-1) >= 0)
			Result.m_Status = Child.f_Status();
		// A filter that matched nothing passes too.
		EXPECT_TRUE(Result.m_Output.find("[       OK ] " + Name) != std::string::npos || Result.m_Output.find("[  SKIPPED ] " + Name) != std::string::npos
			|| !Result.f_Passed())
			<< Name << " did not run:\n"
			<< Result.m_Output;
		return Result;
	}

	// Starts _fBody in a forked child under an alarm of _Seconds; the child's exit code is the body's result.
	// -1 when fork failed.
	template <typename t_FBody>
	[[nodiscard]] pid_t fg_ForkChild(unsigned _Seconds, t_FBody &&_fBody)
	{
		pid_t Child = fork();
		if (Child == 0)
		{
			// A fault ends the child at once with its signal: no crash report of a process that is expected to fail.
			for (int Signal : {SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
				signal(Signal, SIG_DFL);
			alarm(_Seconds);
			_exit(_fBody());
		}
		return Child;
	}

	// Waits for a child of fg_ForkChild. One that outlives its alarm by a few seconds (the alarm stays pending
	// where a sanitizer's runtime blocks signals) is killed from here and reads as hung.
	[[nodiscard]] inline CChildResult fg_AwaitChild(pid_t _Child, unsigned _Seconds)
	{
		CChildResult Result;
		if (_Child < 0)
			return Result;
		auto const Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_Seconds + 5);
		for (;;)
		{
			pid_t Done = waitpid(_Child, &Result.m_Status, WNOHANG);
			if (Done == _Child || (Done < 0 && errno != EINTR))
				break;
			if (std::chrono::steady_clock::now() >= Deadline)
			{
				kill(_Child, SIGKILL);
				while (waitpid(_Child, &Result.m_Status, 0) < 0 && errno == EINTR)
				{
				}
				Result.m_Status = SIGALRM; // as killed by its alarm: "hung"
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return Result;
	}

	// Runs _fBody in a forked child under an alarm of _Seconds: a crash, a hang or a failed step ends the
	// child alone, and the parent learns which. The body's result is the child's exit code (0 = passed).
	template <typename t_FBody>
	[[nodiscard]] CChildResult fg_RunInChild(unsigned _Seconds, t_FBody &&_fBody)
	{
		return fg_AwaitChild(fg_ForkChild(_Seconds, _fBody), _Seconds);
	}

	// Runs _fBody(iChild) in _nChildren forked children one after another, as fg_RunInChild does: passes when
	// every child passed, else says how many failed and how the first five ended.
	template <typename t_FBody>
	[[nodiscard]] ::testing::AssertionResult fg_RunChildren(int _nChildren, unsigned _Seconds, t_FBody &&_fBody)
	{
		int nFailed = 0;
		std::string Failures;
		for (int iChild = 0; iChild < _nChildren; ++iChild)
		{
			CChildResult Result = fg_RunInChild(_Seconds, [&] { return _fBody(iChild); });
			if (!Result.f_Passed() && ++nFailed <= 5)
				Failures += " child " + std::to_string(iChild) + ": " + Result.f_Text() + ";";
		}
		if (nFailed == 0)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << nFailed << " of " << _nChildren << " children failed:" << Failures;
	}
}
