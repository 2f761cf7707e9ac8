def test_import():
    import voviride._util  # noqa: F401
