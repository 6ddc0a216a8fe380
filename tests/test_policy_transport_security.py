import pytest

from quillmarsh._transport_security import validate_bearer_transport_url

pytestmark = pytest.mark.python_layers


@pytest.mark.parametrize(
    "url",
    [
        "https://signals.example.com/api",
        "HTTPS://Signals.Example.com",
        "http://127.0.0.1:8000",
        "HTTP://127.255.3.4/x",
        "http://localhost:5000",
        "http://LOCALHOST",
        "http://[::1]:8080/eras",
    ],
)
def test_accepted_urls(url):
    assert validate_bearer_transport_url(url) is None


@pytest.mark.parametrize(
    "url, fragment",
    [
        ("http://signals.example.com", "only to a loopback host, got host 'signals.example.com'"),
        ("http://[::ffff:127.0.0.1]/", "loopback"),
        ("http://localhost.evil.com", "loopback"),
        ("ftp://127.0.0.1", "scheme must be https (or http to a loopback host), got 'ftp'"),
        ("127.0.0.1:8000", "scheme"),
        ("https://", "has no host"),
        ("http://[::1", "malformed"),
        ("http://127.0.0.1:port", "invalid port"),
        (" https://example.com", "whitespace or control characters"),
        (b"https://example.com", "must be a str, got bytes"),
        (None, "must be a str, got NoneType"),
    ],
)
def test_refused_urls_name_the_problem(url, fragment):
    with pytest.raises(ValueError) as info:
        validate_bearer_transport_url(url)
    assert fragment in str(info.value)


@pytest.mark.parametrize("url", ["https://alice:s3cret@example.com", "http://tok@127.0.0.1/"])
def test_credentials_are_refused_without_echoing_them(url):
    with pytest.raises(ValueError, match="must not embed credentials") as info:
        validate_bearer_transport_url(url)
    assert "s3cret" not in str(info.value) and "tok" not in str(info.value)
