"""lorvik.generate_tls_material: self-signed material that Python's own TLS
stack accepts, and the argument and generator errors."""
import os
import ssl

import pytest

import lorvik


def handshake(server_ctx, client_ctx, server_hostname):
    """Runs a TLS handshake between two in-memory ends; raises on failure."""
    c_in, c_out, s_in, s_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    client = client_ctx.wrap_bio(c_in, c_out, server_hostname=server_hostname)
    server = server_ctx.wrap_bio(s_in, s_out, server_side=True)
    done = {"client": False, "server": False}
    for _ in range(20):
        for name, end in (("client", client), ("server", server)):
            if not done[name]:
                try:
                    end.do_handshake()
                    done[name] = True
                except ssl.SSLWantReadError:
                    pass
        s_in.write(c_out.read())
        c_in.write(s_out.read())
        if all(done.values()):
            return
    raise AssertionError("handshake did not finish")


def write_material(tmp_path, names):
    cert, key = lorvik.generate_tls_material(names)
    cert_path, key_path = tmp_path / "node.crt", tmp_path / "node.key"
    cert_path.write_text(cert)
    # The key file is readable by its owner alone from the moment it exists.
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key)
    return cert, key, str(cert_path), str(key_path)


def test_names_become_ip_and_dns_entries_in_order(tmp_path):
    cert, key, cert_path, _ = write_material(tmp_path, ["127.0.0.1", "::1", "node-1"])
    assert isinstance(cert, str) and isinstance(key, str)
    assert cert.startswith("-----BEGIN CERTIFICATE-----\n")
    assert key.startswith("-----BEGIN PRIVATE KEY-----\n")
    decoded = ssl._ssl._test_decode_cert(cert_path)
    assert decoded["subjectAltName"] == (
        ("IP Address", "127.0.0.1"),
        ("IP Address", "0:0:0:0:0:0:0:1"),
        ("DNS", "node-1"),
    )


@pytest.mark.parametrize("dialled", ["127.0.0.1", "node-1"])
def test_python_tls_accepts_the_material(tmp_path, dialled):
    _, _, cert_path, key_path = write_material(tmp_path, ["127.0.0.1", "node-1"])
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert_path, key_path)
    client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.load_verify_locations(cert_path)  # the certificate alone is the client's CA file
    handshake(server_ctx, client_ctx, dialled)
    with pytest.raises(ssl.SSLCertVerificationError):
        handshake(server_ctx, client_ctx, "other-host")


def test_each_call_makes_a_new_key():
    first = lorvik.generate_tls_material(["n"])
    second = lorvik.generate_tls_material(["n"])
    assert first[1] != second[1] and first[0] != second[0]
    assert isinstance(lorvik.generate_tls_material([]), tuple)


@pytest.mark.parametrize("bad", ["127.0.0.1", 5, ["ok", 7], None])
def test_argument_must_be_a_sequence_of_str(bad):
    with pytest.raises(TypeError, match="subject_alt_names"):
        lorvik.generate_tls_material(bad)


def test_non_ascii_dns_name_raises_runtime_error():
    with pytest.raises(RuntimeError) as info:
        lorvik.generate_tls_material(["caf\u00e9"])
    assert str(info.value) == 'io error: x509 generator: invalid ASCII string: "caf\u00e9"'


def test_inner_tls_server_name():
    assert lorvik.INNER_MTLS_SNI == "lorvik-ws-mtls"
