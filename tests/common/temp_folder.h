#pragma once
// A folder of the test's own under the temporary directory, removed with everything in it.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace NVyrTest
{
	class CTempFolder
	{
	public:
		CTempFolder()
		{
			std::string Template = (std::filesystem::temp_directory_path() / "vyr_test_XXXXXX").string();
			if (!::mkdtemp(Template.data()))
				throw std::system_error(errno, std::generic_category(), "mkdtemp " + Template);
			m_Path = Template;
		}
		~CTempFolder() { fp_Remove(); }
		// Moving hands the folder over (a fresh one per case of a table).
		CTempFolder(CTempFolder &&_Other) noexcept
			: m_Path(std::exchange(_Other.m_Path, {}))
		{
		}
		CTempFolder &operator=(CTempFolder &&_Other) noexcept
		{
			if (this != &_Other)
			{
				fp_Remove();
				m_Path = std::exchange(_Other.m_Path, {});
			}
			return *this;
		}

		[[nodiscard]] std::filesystem::path const &f_Path() const { return m_Path; }

	private:
		void fp_Remove()
		{
			std::error_code Error;
			if (!m_Path.empty())
				std::filesystem::remove_all(m_Path, Error);
		}

		std::filesystem::path m_Path;
	};
}
