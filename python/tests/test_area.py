"""Areas from Python: opening, groups, points, saving and refusing."""
import gc
import os
import warnings

import numpy as np
import pytest

import morvane
from conftest import SAMPLE_FILES, make_points, sample


def copy_groups(source, target):
    """Appends every group of source to target, points and type alike."""
    for group in source.groups:
        copy = target.add_group(type=group.type)
        copy.add_points(group.points)


@pytest.mark.parametrize("name", SAMPLE_FILES)
def test_file_to_sqlite_to_file_is_byte_identical(tmp_path, tool, name):
    original = tmp_path / "original.gcp"
    tool("import", original, "-g", "1", "--type", "poly1", sample(name))
    tool("group", "add", original, "-t", "tps")
    tool("import", original, "-g", "2", "--append", sample(name))
    database = f"sqlite:{tmp_path / 'areas.db'}#scans:4"
    with morvane.open(original) as source, morvane.open(database, create=True) as middle:
        copy_groups(source, middle)
    with morvane.open(database) as middle, morvane.open(tmp_path / "back.gcp", create=True) as back:
        copy_groups(middle, back)
    assert (tmp_path / "back.gcp").read_bytes() == original.read_bytes()


def test_groups_are_numbered_from_one_and_follow_deletions(new_area):
    for type_name in ("poly1", "tps", "poly3"):
        new_area.add_group(type=type_name)
    assert len(new_area.groups) == 3
    assert [g.type for g in new_area.groups] == ["poly1", "tps", "poly3"]
    assert [g.number for g in new_area.groups] == [1, 2, 3]
    third = new_area.groups[3]
    del new_area.groups[2]
    assert [g.type for g in new_area.groups] == ["poly1", "poly3"]
    with pytest.raises(IndexError, match=r"group 3: no such group \(the area holds groups 1 to 2\)"):
        len(third)
    with pytest.raises(IndexError):
        new_area.groups[0]


def test_points_round_trip_with_flags_names_and_type_change(new_area):
    group = new_area.add_group(type="poly2")
    points = make_points(12)
    points["edit"][4] = False
    points["name"][5] = "Kreuzung Süd"
    group.add_points(points)
    assert len(group) == 12
    got = group.points
    for field in points.dtype.names:
        np.testing.assert_array_equal(got[field], points[field], err_msg=field)
    group.type = "helmert"
    assert group.type == "similarity"
    np.testing.assert_array_equal(group.points["x"], points["x"])


def test_add_points_fills_optional_fields(new_area):
    minimal = np.zeros(3, dtype=[("pixel", "f8"), ("line", "f8"), ("x", "f8"), ("y", "f8")])
    minimal["pixel"] = [1, 2, 3]
    group = new_area.add_group()
    group.add_points(minimal)
    got = group.points
    assert got["use"].all() and got["edit"].all()
    assert list(got["name"]) == ["", "", ""]
    np.testing.assert_array_equal(got["pixel"], [1, 2, 3])


def test_lost_nothing_a_refused_batch_adds_no_row(new_area):
    group = new_area.add_group()
    group.add_points(make_points(3))
    bad = make_points(4)
    bad["x"][2] = np.nan
    with pytest.raises(ValueError, match="row 2: a coordinate is not a finite number"):
        group.add_points(bad)
    assert len(group) == 3


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: a.add_group(type="poly9"), ValueError, 'unknown type "poly9"'),
        (lambda a: a.groups[5], IndexError, "the area holds no groups"),
        (lambda a: a.delete_group(1), IndexError, "group 1"),
        (lambda a: a.add_group().add_points([1, 2]), ValueError, "structured array"),
        (lambda a: a.add_group().add_points(np.zeros(2, dtype=[("pixel", "f8")])), ValueError, 'field "line"'),
        (lambda a: a.add_group().add_points(np.zeros((2, 2), dtype=morvane.POINT_DTYPE)), ValueError,
         "one-dimensional"),
        (lambda a: a.add_group().add_points(np.array([(1.0, 2.0, 3.0, 4.0, 2.0**40)], dtype=[
            ("pixel", "f8"), ("line", "f8"), ("x", "f8"), ("y", "f8"), ("id", "f8")])), ValueError,
         "32-bit integers"),
        (lambda a: a.add_group().add_points(np.array([(1, 2, 3, 4, "x" * 20 + "é" * 6)], dtype=[
            ("pixel", "f8"), ("line", "f8"), ("x", "f8"), ("y", "f8"), ("name", "U31")])), ValueError,
         "longer than 31 bytes"),
        (lambda a: setattr(a.add_group(), "type", "spline"), ValueError, 'unknown type "spline"'),
    ],
    ids=["type-name", "group-index", "delete-index", "not-structured", "missing-field", "two-dimensional",
         "id-range", "long-name", "set-type"],
)
def test_bad_arguments_are_refused_with_the_reason(new_area, call, error, message):
    with pytest.raises(error, match=message):
        call(new_area)


@pytest.mark.parametrize(
    "address, kwargs, error, message",
    [
        ("{tmp}/missing.gcp", {}, morvane.OpenError, "no such control-point file"),
        ("{tmp}/text.gcp", {}, morvane.OpenError, "not a control-point file"),
        ("sqlite:{tmp}/none.db#area:1", {}, morvane.OpenError, ""),
        ("sqlite:{tmp}/x.db#area:zero", {}, ValueError, ""),
        ("{tmp}/a.gcp", {"size": (-1, 10)}, ValueError, "columns and rows"),
        ("", {}, ValueError, ""),
    ],
    ids=["missing", "not-gcp", "missing-database", "bad-key", "bad-size", "empty"],
)
def test_open_refusals(tmp_path, address, kwargs, error, message):
    (tmp_path / "text.gcp").write_text("hello\n")
    with pytest.raises(error, match=message):
        morvane.open(address.format(tmp=tmp_path), **kwargs)
    assert not (tmp_path / "none.db").exists()


@pytest.mark.parametrize(
    "uri, secret",
    [
        ("postgresql://u:s3?cret@127.0.0.1:1/db#area:1", "cret"),
        ("postgresql://127.0.0.1:1/db?passwor%64=s3cret#area:1", "s3cret"),
        ("postgresql://127.0.0.1:1/db?user=u&%70assword=s3cret#area:1", "s3cret"),
    ],
    ids=["question-mark", "encoded-name", "encoded-first-letter"],
)
def test_refusals_never_show_a_password(uri, secret):
    # Nothing listens on port 1: the open is refused, naming the address.
    with pytest.raises(Exception) as refused:
        morvane.open(uri)
    assert secret not in str(refused.value)
    assert "***" in str(refused.value)


def test_closed_area_refuses_and_close_twice_is_harmless(new_area):
    group = new_area.add_group()
    new_area.close()
    new_area.close()
    assert new_area.closed
    with pytest.raises(ValueError, match="the area is closed"):
        len(group)
    with pytest.raises(ValueError, match="the area is closed"):
        new_area.add_group()


def test_create_makes_the_file_even_when_nothing_changed(tmp_path):
    path = tmp_path / "empty.gcp"
    morvane.open(path, create=True).close()
    assert path.read_bytes() == b"GCPFILE67\0" + bytes(4)


def test_failed_save_raises_keeps_everything_and_retries(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    path = folder / "a.gcp"
    with morvane.open(path, create=True) as area:
        area.add_group(type="poly1").add_points(make_points(5))
    area = morvane.open(path)
    area.groups[1].add_points(make_points(2, seed=3))
    # The folder disappears under the open area: the save cannot happen.
    os.unlink(path)
    os.rmdir(folder)
    with pytest.raises(morvane.SaveError, match="the save failed: .*No such file or directory"):
        area.close()
    assert not area.closed and area.modified
    assert len(area.groups[1]) == 7
    folder.mkdir()
    area.close()
    with morvane.open(path) as again:
        assert len(again.groups[1]) == 7


def test_conflicting_writers_the_second_close_is_refused(tmp_path):
    path = tmp_path / "shared.gcp"
    with morvane.open(path, create=True) as area:
        area.add_group()
    first, second = morvane.open(path), morvane.open(path)
    first.add_group(type="tps")
    second.add_group(type="poly3")
    first.close()
    with pytest.raises(morvane.SaveError, match="another writer changed"):
        second.close()
    second.discard()
    with morvane.open(path) as area:
        assert [g.type for g in area.groups] == ["poly1", "tps"]


def test_with_block_that_raises_keeps_the_changes_open_and_warns(tmp_path):
    path = tmp_path / "w.gcp"
    with pytest.warns(morvane.UnsavedChangesWarning, match="with block raised"):
        with pytest.raises(KeyError):
            with morvane.open(path, create=True) as area:
                area.add_group()
                raise KeyError("stop")
    assert area.modified and not area.closed
    area.close()
    with morvane.open(path) as again:
        assert len(again.groups) == 1


def test_with_block_that_raises_before_any_change_closes_quietly(avon_file):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyError):
            with morvane.open(avon_file) as area:
                raise KeyError("stop")
    assert area.closed


def test_an_area_dropped_with_changes_warns(avon_file):
    before = avon_file.read_bytes()
    area = morvane.open(avon_file)
    area.add_group()
    with pytest.warns(morvane.UnsavedChangesWarning, match="never closed"):
        del area
        gc.collect()
    assert avon_file.read_bytes() == before


@pytest.mark.skipif(not os.environ.get("MORVANE_TEST_PG_URI"), reason="MORVANE_TEST_PG_URI names no server")
def test_postgresql_address_round_trip(avon_file, tmp_path):
    address = os.environ["MORVANE_TEST_PG_URI"] + f"#python-{os.getpid()}-{tmp_path.name}:3"
    with morvane.open(avon_file) as source, morvane.open(address, create=True) as server:
        copy_groups(source, server)
    with morvane.open(address) as server, morvane.open(tmp_path / "back.gcp", create=True) as back:
        copy_groups(server, back)
    assert (tmp_path / "back.gcp").read_bytes() == avon_file.read_bytes()
