// 256 MiB written and read sequentially in blocks of one size: through CFile's cache, through plain
// write/read on a descriptor, and through stdio. The file lies in /dev/shm (VYR_BENCH_DIR chooses another
// folder): on a disk, the writeback of earlier rounds throttles whichever case runs next and swamps the
// difference the library makes. Nothing is synced; all three measure the copy into and out of the page cache.

#include "bench/ratio_reporter.h"

#include "vyr/file/file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
	constexpr int64_t mc_TotalBytes = int64_t(256) << 20;

	std::string const &fg_Path()
	{
		static std::string const s_Path = [] {
			char const *pDirectory = std::getenv("VYR_BENCH_DIR");
			return std::string(pDirectory ? pDirectory : "/dev/shm") + "/bench_file.data";
		}();
		return s_Path;
	}

	NVyr::NStr::CMStr fg_LibraryPath()
	{
		NVyr::NStr::CMStr Path;
		Path.f_AssignUtf8(fg_Path().c_str());
		return Path;
	}

	void fg_Check(bool _bDone)
	{
		if (!_bDone)
			std::abort();
	}

	std::vector<char> fg_Block(int64_t _Size)
	{
		std::vector<char> Block(static_cast<size_t>(_Size));
		for (size_t i = 0; i < Block.size(); ++i)
			Block[i] = char(i * 131 + 7);
		return Block;
	}

	void fg_MakeFile()
	{
		std::vector<char> Block = fg_Block(1 << 20);
		int Fd = open(fg_Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		for (int64_t Done = 0; Done < mc_TotalBytes; Done += int64_t(Block.size()))
			fg_Check(write(Fd, Block.data(), Block.size()) == ssize_t(Block.size()));
		close(Fd);
	}

	// Opens, transfers the whole size in blocks of range(0) bytes, closes; once per iteration.
	template <typename t_FOpen, typename t_FTransfer, typename t_FClose>
	void fg_Sequential(benchmark::State &_State, bool _bRead, t_FOpen &&_fOpen, t_FTransfer &&_fTransfer, t_FClose &&_fClose)
	{
		if (_bRead)
			fg_MakeFile();
		std::vector<char> Block = fg_Block(_State.range(0));
		for (auto _ : _State)
		{
			auto File = _fOpen();
			for (int64_t Done = 0; Done < mc_TotalBytes; Done += _State.range(0))
				_fTransfer(File, Block.data(), Block.size());
			benchmark::DoNotOptimize(Block.data());
			_fClose(File);
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * mc_TotalBytes);
	}

	void fg_Library(benchmark::State &_State, bool _bRead)
	{
		NVyr::NStr::CMStr Path = fg_LibraryPath();
		fg_Sequential(
			_State, _bRead,
			[&] {
				auto pFile = std::make_unique<NVyr::NFile::CFile>();
				pFile->f_Open(Path, NVyr::NFile::EFileOpen(_bRead ? 0x1184 : 0x1188));
				return pFile;
			},
			[&](auto &_pFile, char *_pBlock, size_t _Size) {
				if (_bRead)
					_pFile->f_Read(_pBlock, int64_t(_Size));
				else
					_pFile->f_Write(_pBlock, int64_t(_Size));
			},
			[](auto &_pFile) { _pFile->f_Close(); });
	}

	void fg_Plain(benchmark::State &_State, bool _bRead)
	{
		fg_Sequential(
			_State, _bRead,
			[&] { return open(fg_Path().c_str(), _bRead ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); },
			[&](int _Fd, char *_pBlock, size_t _Size) { fg_Check((_bRead ? read(_Fd, _pBlock, _Size) : write(_Fd, _pBlock, _Size)) == ssize_t(_Size)); },
			[](int _Fd) { close(_Fd); });
	}

	void fg_Stdio(benchmark::State &_State, bool _bRead)
	{
		fg_Sequential(
			_State, _bRead, [&] { return std::fopen(fg_Path().c_str(), _bRead ? "rb" : "wb"); },
			[&](FILE *_pFile, char *_pBlock, size_t _Size) { fg_Check((_bRead ? std::fread(_pBlock, 1, _Size, _pFile) : std::fwrite(_pBlock, 1, _Size, _pFile)) == _Size); },
			[](FILE *_pFile) { std::fclose(_pFile); });
	}

	void Vyr_Write(benchmark::State &_State) { fg_Library(_State, false); }
	void Plain_Write(benchmark::State &_State) { fg_Plain(_State, false); }
	void Stdio_Write(benchmark::State &_State) { fg_Stdio(_State, false); }
	void Vyr_Read(benchmark::State &_State) { fg_Library(_State, true); }
	void Plain_Read(benchmark::State &_State) { fg_Plain(_State, true); }
	void Stdio_Read(benchmark::State &_State) { fg_Stdio(_State, true); }

	// Blocks below, at and above the cache's 16 KB. The page cache makes single runs noisy on a shared
	// machine: five repetitions, interleaved at random, and their median.
#define DVyrFileBench(d_Function) \
	BENCHMARK(d_Function)->Arg(4096)->Arg(16384)->Arg(1 << 20)->Iterations(4)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond)
	DVyrFileBench(Vyr_Write);
	DVyrFileBench(Plain_Write);
	DVyrFileBench(Stdio_Write);
	DVyrFileBench(Vyr_Read);
	DVyrFileBench(Plain_Read);
	DVyrFileBench(Stdio_Read);
}

int main(int _argc, char **_argv)
{
	std::vector<char *> Arguments(_argv, _argv + _argc);
	char Interleave[] = "--benchmark_enable_random_interleaving=true";
	Arguments.insert(Arguments.begin() + 1, Interleave);
	int nArguments = int(Arguments.size());
	Arguments.push_back(nullptr);
	int Result = NVyrBench::fg_RunWithRatios(nArguments, Arguments.data(), {{"Plain_", "write/read"}, {"Stdio_", "stdio"}});
	unlink(fg_Path().c_str());
	return Result;
}
