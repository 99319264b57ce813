"""The built module as a file: what it links against and what it exports."""
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

import orvantide


def read_elf(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        needed = [
            tag.needed
            for section in elf.iter_sections()
            if isinstance(section, DynamicSection)
            for tag in section.iter_tags()
            if tag.entry.d_tag == "DT_NEEDED"
        ]
        dynsym = elf.get_section_by_name(".dynsym")
        exported = {
            symbol.name
            for symbol in dynsym.iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF"
            and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
            and symbol.name
        }
    return needed, exported


def test_installed_module_needs_only_the_c_library():
    needed, _ = read_elf(Path(orvantide.__file__))
    assert len(needed) == 1
    assert needed[0].startswith(("libc.so", "libc.musl")), needed


def test_pyinit_is_the_only_exported_symbol():
    _, exported = read_elf(Path(orvantide.__file__))
    assert exported == {"PyInit_orvantide"}
