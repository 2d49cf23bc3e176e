"""A HEIC file whose primary image is a grid of tiles, as phones write their
photos, laid out from single-tile HEIC files that heif-enc made (heif-enc 1.15
writes no grids itself)."""

import struct


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def box_body(data, kind):
    """The body of the first box of that type (found by its name)."""
    at = data.index(kind)
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


def grid_heic(tiles, columns, rows, tile_size, width, height):
    """tiles: single-picture HEIC files' bytes, row by row, each tile_size
    pixels square; the canvas is width x height."""
    ispe = lambda w, h: full_box(b"ispe", 0, 0, struct.pack(">II", w, h))
    properties = [ispe(width, height), ispe(tile_size, tile_size)]
    grid_data = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width, height)
    infos, associations, datas = [], [], []
    infos.append(full_box(b"infe", 2, 0, struct.pack(">HH", 1, 0) + b"grid\0"))
    associations.append(struct.pack(">HBB", 1, 1, 0x80 | 1))
    for index, tile in enumerate(tiles):
        item = index + 2
        properties.append(box(b"hvcC", box_body(tile, b"hvcC")))
        infos.append(full_box(b"infe", 2, 1, struct.pack(">HH", item, 0) + b"hvc1\0"))
        associations.append(struct.pack(">HBBB", item, 2, 0x80 | len(properties), 0x80 | 2))
        datas.append(box_body(tile, b"mdat"))
    references = box(b"dimg", struct.pack(">HH", 1, len(tiles)) + b"".join(struct.pack(">H", i + 2) for i in range(len(tiles))))

    def meta(mdat_start):
        locations = struct.pack(">HHHHII", 1, 1, 0, 1, 0, len(grid_data))
        at = mdat_start
        for index, data in enumerate(datas):
            locations += struct.pack(">HHHHII", index + 2, 0, 0, 1, at, len(data))
            at += len(data)
        return full_box(b"meta", 0, 0, b"".join([
            full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13),
            full_box(b"pitm", 0, 0, struct.pack(">H", 1)),
            full_box(b"iinf", 0, 0, struct.pack(">H", len(infos)) + b"".join(infos)),
            full_box(b"iref", 0, 0, references),
            box(b"iprp", box(b"ipco", b"".join(properties)) +
                full_box(b"ipma", 0, 0, struct.pack(">I", len(associations)) + b"".join(associations))),
            box(b"idat", grid_data),
            full_box(b"iloc", 1, 0, struct.pack(">BBH", 0x44, 0, 1 + len(datas)) + locations),
        ]))

    ftyp = box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    start = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(start) + box(b"mdat", b"".join(datas))
