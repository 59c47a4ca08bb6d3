"""A small reader of Windows PE executables: the DLLs a program imports and
its resources (the version information, the application manifest).

Standard library only. Every structure is read by its documented layout; a
malformed file raises PeError rather than giving a partial answer.
"""

import struct

RT_VERSION = 16
RT_MANIFEST = 24

IMAGE_DIRECTORY_ENTRY_IMPORT = 1
IMAGE_DIRECTORY_ENTRY_RESOURCE = 2
IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13

VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


class PeError(Exception):
    pass


class PeFile:
    def __init__(self, data):
        self.data = bytes(data)
        if self.data[:2] != b"MZ":
            raise PeError("no MZ header")
        pe = self._u32(0x3C)
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature at 0x%x" % pe)
        (self.machine, section_count, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", self.data, pe + 4)
        optional = pe + 24
        self.magic = self._u16(optional)
        if self.magic == 0x20B:      # PE32+
            directory_count_at, directories_at = optional + 108, optional + 112
        elif self.magic == 0x10B:    # PE32
            directory_count_at, directories_at = optional + 92, optional + 96
        else:
            raise PeError("unknown optional header magic 0x%x" % self.magic)
        self.subsystem = self._u16(optional + 68)
        count = self._u32(directory_count_at)
        self.directories = [struct.unpack_from("<II", self.data, directories_at + 8 * i)
                            for i in range(count)]
        self.sections = []
        at = optional + optional_size
        for i in range(section_count):
            name, vsize, vaddr, raw_size, raw_at = struct.unpack_from("<8sIIII", self.data,
                                                                      at + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), vaddr,
                                  max(vsize, raw_size), raw_at, raw_size))

    # -- plumbing ------------------------------------------------------------

    def _u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def _u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def offset(self, rva):
        """The file offset of a relative virtual address."""
        for _, vaddr, size, raw_at, raw_size in self.sections:
            if vaddr <= rva < vaddr + size:
                if rva - vaddr >= raw_size:
                    raise PeError("RVA 0x%x lies in uninitialised data" % rva)
                return raw_at + (rva - vaddr)
        raise PeError("RVA 0x%x is in no section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("latin-1")

    def directory(self, index):
        if index >= len(self.directories):
            return 0, 0
        return self.directories[index]

    # -- imports ---------------------------------------------------------------

    def imported_dlls(self):
        """The DLL names of the import table, in table order."""
        rva, size = self.directory(IMAGE_DIRECTORY_ENTRY_IMPORT)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            lookup, stamp, chain, name_rva, thunk = struct.unpack_from("<IIIII", self.data, at)
            if (lookup, stamp, chain, name_rva, thunk) == (0, 0, 0, 0, 0):
                return names
            names.append(self.c_string(name_rva))
            at += 20

    def delay_imported_dlls(self):
        """The DLL names of the delay-load import table."""
        rva, size = self.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            fields = struct.unpack_from("<8I", self.data, at)
            if not any(fields):
                return names
            names.append(self.c_string(fields[1]))
            at += 32

    # -- resources -------------------------------------------------------------

    def resources(self):
        """Every resource as (type, name, language, bytes); type and name are
        numbers, or strings for named entries."""
        rva, size = self.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE)
        if rva == 0:
            return []
        base = self.offset(rva)
        found = []

        def entries(directory_at):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory_at + 12)
            at = base + directory_at + 16
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, at + 8 * i)
                if name & 0x80000000:
                    string_at = base + (name & 0x7FFFFFFF)
                    length = self._u16(string_at)
                    key = self.data[string_at + 2:string_at + 2 + 2 * length].decode("utf-16-le")
                else:
                    key = name
                yield key, target

        for type_key, type_target in entries(0):
            if not type_target & 0x80000000:
                raise PeError("resource type %r is not a directory" % (type_key,))
            for name_key, name_target in entries(type_target & 0x7FFFFFFF):
                if not name_target & 0x80000000:
                    raise PeError("resource %r/%r is not a directory" % (type_key, name_key))
                for language, data_entry in entries(name_target & 0x7FFFFFFF):
                    if data_entry & 0x80000000:
                        raise PeError("resource %r/%r/%r nests too deep"
                                      % (type_key, name_key, language))
                    data_rva, data_size, _, _ = struct.unpack_from("<IIII", self.data,
                                                                   base + data_entry)
                    at = self.offset(data_rva)
                    found.append((type_key, name_key, language, self.data[at:at + data_size]))
        return found

    def resources_of_type(self, resource_type):
        return [(name, language, data) for kind, name, language, data in self.resources()
                if kind == resource_type]


# -- the version resource -------------------------------------------------------

def _version_node(data, at):
    """One node of a VS_VERSIONINFO tree: (key, type, value bytes, children,
    end offset). Each node is wLength, wValueLength, wType, a terminated
    UTF-16 key, padding to 32 bits, the value, padding, then children up to
    wLength."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    if length < 6 or at + length > len(data):
        raise PeError("version node at %d has length %d of %d" % (at, length, len(data)))
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise PeError("version node key at %d is not terminated" % key_at)
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    if value_type == 1 and value_length:
        # A String leaf. Its length counts characters, though some tools
        # write bytes; the value ends at its terminator either way.
        raw = data[value_at:end]
        units = [raw[i:i + 2] for i in range(0, len(raw) - 1, 2)]
        if b"\0\0" in units:
            units = units[:units.index(b"\0\0")]
        return key, value_type, b"".join(units), [], end
    value = data[value_at:value_at + value_length]
    children = []
    child_at = (value_at + value_length + 3) & ~3
    while child_at < end:
        child = _version_node(data, child_at)
        children.append(child)
        child_at = (child[4] + 3) & ~3
    return key, value_type, value, children, end


def parse_version_info(data):
    """A VS_VERSIONINFO resource as a dict:
    file_version, product_version   4-tuples from VS_FIXEDFILEINFO
    file_os, file_type              numbers from VS_FIXEDFILEINFO
    strings                         {block key: {name: value}} of StringFileInfo
    translations                    [(language, code page)] of VarFileInfo
    """
    key, _, fixed, children, _ = _version_node(data, 0)
    if key != "VS_VERSION_INFO":
        raise PeError("version resource key is %r" % key)
    if len(fixed) < 52:
        raise PeError("VS_FIXEDFILEINFO is %d bytes" % len(fixed))
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, _, file_os, file_type,
     _, _, _) = struct.unpack_from("<13I", fixed)
    if signature != VS_FIXEDFILEINFO_SIGNATURE:
        raise PeError("VS_FIXEDFILEINFO signature is 0x%08x" % signature)
    info = {
        "file_version": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product_version": (product_ms >> 16, product_ms & 0xFFFF,
                            product_ls >> 16, product_ls & 0xFFFF),
        "file_os": file_os,
        "file_type": file_type,
        "strings": {},
        "translations": [],
    }
    for child_key, _, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, strings, _ in grandchildren:
                info["strings"][table_key] = {
                    name: value.decode("utf-16-le") for name, _, value, _, _ in strings}
        elif child_key == "VarFileInfo":
            for var_key, _, value, _, _ in grandchildren:
                if var_key == "Translation":
                    info["translations"] += [struct.unpack_from("<HH", value, i)
                                             for i in range(0, len(value) - 3, 4)]
    return info
