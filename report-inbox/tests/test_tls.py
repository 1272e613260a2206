"""The upload listener over TLS (serve --tls-cert/--tls-key): a client that
trusts the CA posts the tool's upload and it is kept; a plain-HTTP client or
one that does not trust the certificate gets nothing through."""
import http.client
import ssl

import pytest

import testca
import uploads
from inboxserver import Inbox


@pytest.fixture
def tls_inbox(tmp_path):
    testca.make_ca(str(tmp_path / "ca"))
    cert, key = testca.make_server_cert(str(tmp_path / "server"), str(tmp_path / "ca"), "127.0.0.1")
    inbox = Inbox(tmp_path / "data", extra=["--tls-cert", cert, "--tls-key", key]).start()
    yield inbox, str(tmp_path / "ca" / "ca.pem")
    inbox.stop()


def post(connection):
    content_type, body = uploads.recorded()
    connection.request("POST", "/reports/upload", body=body, headers={"Content-Type": content_type.decode()})
    return connection.getresponse()


def test_a_client_that_trusts_the_ca_uploads_over_https(tls_inbox):
    inbox, ca = tls_inbox
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("127.0.0.1", inbox.upload_port, context=context, timeout=20)
    try:
        assert post(connection).status == 200
    finally:
        connection.close()
    assert len(inbox.rows()) == 1


def test_plain_http_and_an_untrusted_certificate_get_nothing_through(tls_inbox, tmp_path):
    inbox, _ = tls_inbox
    connection = http.client.HTTPConnection("127.0.0.1", inbox.upload_port, timeout=20)
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        post(connection)
    connection.close()
    other_ca, _ = testca.make_ca(str(tmp_path / "other"), name="Someone Else")
    connection = http.client.HTTPSConnection("127.0.0.1", inbox.upload_port,
                                             context=ssl.create_default_context(cafile=other_ca), timeout=20)
    with pytest.raises(ssl.SSLCertVerificationError):
        post(connection)
    connection.close()
    assert inbox.rows() == []


def test_a_certificate_without_its_key_is_refused_at_the_command_line(tmp_path):
    inbox = Inbox(tmp_path / "data")
    result = inbox.command("serve", "--tls-cert", "x.pem")
    assert result.returncode == 2 and "--tls-key" in result.stderr
