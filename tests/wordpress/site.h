// Test support (header-only): a real WordPress site on 127.0.0.1, everything in one temporary
// directory of its own and stopped by the destructors.
//
// - `Database`: MariaDB on its own data directory, socket and port, the general log written to
//   its table from the start, so each request's statements can be counted by the connection's
//   user.
// - `Site`: Debian's wordpress package served from a document root of links into
//   /usr/share/wordpress with a wp-config.php of our own (DISABLE_WP_CRON and
//   WP_HTTP_BLOCK_EXTERNAL, so no page spawns a cron request or calls outside). The entry scripts
//   of the package resolve to /usr/share/wordpress, so an auto_prepend_file sets ABSPATH to the
//   document root and WordPress reads our configuration, never /etc/wordpress. Installed by one
//   POST to wp-admin/install.php?step=2, then a few posts with fixed ids and a comment.
// - `FpmBehindNginx`: php-fpm (4 static workers) on a Unix socket behind nginx on a free port.
// - `RunCgi`: one request through php-cgi run directly as a CGI program.
//
// PHP runs with the system's own php.ini of each SAPI (mysqli, opcache) plus `-d` settings given
// by the caller, such as the extension and its port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/real_sql/sql_servers.h"

namespace noctil::wordpress {

namespace fs = std::filesystem;
using realsql::Accepts;
using realsql::Child;
using realsql::FreePort;
using realsql::IsRoot;
using realsql::ReadFile;
using realsql::RunCommand;

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A random lower-case hexadecimal text of n digits: markers no page holds by chance.
inline std::string RandomHex(size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// Polls cond every 10 ms until it holds or `limit` passed; whether it held.
template <class Cond>
bool PollUntil(Cond cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs argv with the environment `env` (nothing inherited) and `input` on its standard input;
// returns its standard output. Standard error goes to `err_log`. At most 60 s.
inline std::string RunWithInput(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env,
                                const std::string& input, const fs::path& err_log,
                                int* status = nullptr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The inputs here are a few kilobytes: they fit the pipe, so writing first cannot deadlock.
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  std::string output;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return output;
}

// MariaDB on a data directory of its own, the general log on (table output) from the start.
class Database {
 public:
  explicit Database(const fs::path& dir) : dir_(dir), port_(FreePort()) {
    fs::create_directories(dir_ / "tmp");
    const fs::path log = dir_ / "mariadb.log";
    std::vector<std::string> user;
    if (IsRoot()) user = {"--user=root"};
    std::vector<std::string> install = {"mariadb-install-db",
                                        "--no-defaults",
                                        "--datadir=" + (dir_ / "data").string(),
                                        "--skip-test-db",
                                        "--auth-root-authentication-method=normal",
                                        "--tmpdir=" + (dir_ / "tmp").string()};
    install.insert(install.end(), user.begin(), user.end());
    if (RunCommand(install, log) != 0) {
      throw std::runtime_error("mariadb-install-db failed:\n" + ReadFile(log));
    }
    std::vector<std::string> run = {"mariadbd",
                                    "--no-defaults",
                                    "--datadir=" + (dir_ / "data").string(),
                                    "--socket=" + socket().string(),
                                    "--port=" + std::to_string(port_),
                                    "--bind-address=127.0.0.1",
                                    "--skip-name-resolve",
                                    "--pid-file=" + (dir_ / "mariadb.pid").string(),
                                    "--tmpdir=" + (dir_ / "tmp").string(),
                                    "--innodb-buffer-pool-size=32M",
                                    "--log-output=TABLE",
                                    "--general-log=1"};
    run.insert(run.end(), user.begin(), user.end());
    server_.emplace(run, log);
    realsql::AwaitServer(*server_, port_, log);
  }
  ~Database() {
    if (server_) server_->Stop(SIGTERM);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  fs::path socket() const { return dir_ / "mariadb.sock"; }
  int port() const { return port_; }

  // Runs SQL as root over the socket; the rows in mariadb's batch form (tab-separated, special
  // characters escaped), one per line.
  std::string Sql(const std::string& sql) const {
    int status = 0;
    const std::string out =
        RunWithInput({"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket().string(),
                      "-uroot", "--batch", "--skip-column-names"},
                     {{"PATH", "/usr/bin:/bin"}}, sql, dir_ / "client.log", &status);
    if (status != 0) {
      throw std::runtime_error("mariadb failed on: " + sql + "\n" + ReadFile(dir_ / "client.log"));
    }
    return out;
  }

  // Empties the general log (the client's own statements are logged under root).
  void ClearGeneralLog() const { Sql("TRUNCATE mysql.general_log;"); }
  // The statements the user ran since the log was emptied, in order, in batch form.
  std::vector<std::string> Queries(const std::string& user) const {
    const std::string rows =
        Sql("SELECT REPLACE(REPLACE(argument, '\\n', ' '), '\\r', ' ') FROM mysql.general_log "
            "WHERE command_type = 'Query' AND user_host LIKE '" +
            user + "[" + user + "] @%' ORDER BY event_time;");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = rows.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(rows.substr(start, nl - start));
    }
    return lines;
  }

 private:
  fs::path dir_;
  int port_;
  std::optional<Child> server_;
};

// One HTTP request as a CGI program sees it.
struct Request {
  std::string method = "GET";
  std::string path = "/";  // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // as sent, e.g. {"Cookie", "a=b"}
  std::string body;
  std::string content_type;
  std::string Uri() const { return query.empty() ? path : path + "?" + query; }
};

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

inline const char* kPhpCgi = "/usr/bin/php-cgi8.2";
inline const char* kPhpCli = "/usr/bin/php8.2";
inline const char* kPhpFpm = "/usr/sbin/php-fpm8.2";
inline const char* kNginx = "/usr/sbin/nginx";

// The script a request names: index.php of a directory, else the path itself.
inline std::string ScriptOf(const std::string& path) {
  if (path.empty() || path.back() == '/') return path + "index.php";
  return path;
}

// The WordPress site: database, user, configuration, installation and content.
class Site {
 public:
  struct Options {
    std::string db_password;     // the database user's password (a marker)
    std::string admin_password;  // the administrator's password
  };

  Site(const fs::path& dir, Options o) : dir_(dir), options_(std::move(o)), db_(dir / "db") {
    web_port_ = FreePort();
    db_.Sql("CREATE DATABASE wordpress; CREATE USER '" + std::string(kDbUser) +
            "'@'127.0.0.1' IDENTIFIED BY '" + options_.db_password +
            "'; GRANT ALL ON wordpress.* TO '" + kDbUser + "'@'127.0.0.1';");
    fs::create_directories(docroot());
    for (const auto& e : fs::directory_iterator("/usr/share/wordpress")) {
      if (e.path().filename() == "wp-config.php") continue;
      fs::create_symlink(e.path(), docroot() / e.path().filename());
    }
    const std::string home = "http://127.0.0.1:" + std::to_string(web_port_);
    std::string keys;
    for (const char* k : {"AUTH", "SECURE_AUTH", "LOGGED_IN", "NONCE"}) {
      keys += std::string("define('") + k + "_KEY', '" + RandomHex(32) + "');\n" + "define('" + k +
              "_SALT', '" + RandomHex(32) + "');\n";
    }
    WriteFile(docroot() / "wp-config.php",
              "<?php\n"
              "define('DB_NAME', 'wordpress');\n"
              "define('DB_USER', '" +
                  std::string(kDbUser) + "');\ndefine('DB_PASSWORD', '" + options_.db_password +
                  "');\ndefine('DB_HOST', '127.0.0.1:" + std::to_string(db_.port()) +
                  "');\n"
                  "define('DB_CHARSET', 'utf8mb4');\ndefine('DB_COLLATE', '');\n"
                  "define('WP_HOME', '" +
                  home + "');\ndefine('WP_SITEURL', '" + home +
                  "');\n"
                  "define('WP_CONTENT_DIR', '/usr/share/wordpress/wp-content');\n"
                  "define('DISABLE_WP_CRON', true);\n"
                  "define('WP_HTTP_BLOCK_EXTERNAL', true);\n"
                  "define('AUTOMATIC_UPDATER_DISABLED', true);\n" +
                  keys +
                  "$table_prefix = 'wp_';\n"
                  "require_once ABSPATH . 'wp-settings.php';\n");
    WriteFile(prepend(), "<?php\ndefine('ABSPATH', '" + docroot().string() + "/');\n");
    Install();
  }

  static constexpr const char* kDbUser = "wpnoctil";
  static constexpr int kFirstPost = 48213;  // ids no statement of an empty site holds
  static constexpr int kPosts = 3;

  const fs::path& dir() const { return dir_; }
  fs::path docroot() const { return dir_ / "www"; }
  fs::path prepend() const { return dir_ / "abspath.php"; }
  fs::path php_errors() const { return dir_ / "php-errors.log"; }
  int web_port() const { return web_port_; }
  const Database& db() const { return db_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(web_port_); }

  // The settings every SAPI gets, before the caller's.
  std::vector<std::string> PhpSettings() const {
    return {"-d", "auto_prepend_file=" + prepend().string(),
            "-d", "display_errors=0",
            "-d", "log_errors=1",
            "-d", "error_log=" + php_errors().string()};
  }

  // One request through php-cgi, run as a CGI program with `php_args` after the site's settings.
  Response RunCgi(const Request& r, const std::vector<std::string>& php_args) const {
    std::vector<std::string> argv{kPhpCgi};
    for (const auto& a : PhpSettings()) argv.push_back(a);
    argv.insert(argv.end(), php_args.begin(), php_args.end());
    const std::string script = ScriptOf(r.path);
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "noctil-test"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_NAME", "127.0.0.1"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(web_port_)},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"REQUEST_SCHEME", "http"},
        {"REQUEST_METHOD", r.method},
        {"REQUEST_URI", r.Uri()},
        {"QUERY_STRING", r.query},
        {"SCRIPT_NAME", script},
        {"SCRIPT_FILENAME", (docroot() / script.substr(1)).string()},
        {"DOCUMENT_ROOT", docroot().string()},
        {"REDIRECT_STATUS", "200"},
        {"HTTP_HOST", host()},
    };
    if (!r.body.empty() || r.method == "POST") {
      env["CONTENT_LENGTH"] = std::to_string(r.body.size());
      env["CONTENT_TYPE"] = r.content_type;
    }
    for (const auto& [name, value] : r.headers) {
      std::string key = "HTTP_";
      for (char c : name) key += c == '-' ? '_' : static_cast<char>(std::toupper(c));
      env[key] = value;
    }
    const std::string out = RunWithInput(argv, env, r.body, dir_ / "php-cgi.stderr");
    return ParseCgi(out);
  }

  // Splits a CGI program's output into its head and body; the status from "Status:" (200 when
  // absent).
  static Response ParseCgi(const std::string& out) {
    Response resp;
    size_t end = out.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      resp.body = out;
      return resp;
    }
    resp.head = out.substr(0, end);
    resp.body = out.substr(end + skip);
    resp.status = 200;
    const size_t st = resp.head.find("Status: ");
    if (st != std::string::npos) resp.status = std::atoi(resp.head.c_str() + st + 8);
    return resp;
  }

 private:
  void Install() {
    Request install;
    install.method = "POST";
    install.path = "/wp-admin/install.php";
    install.query = "step=2";
    install.content_type = "application/x-www-form-urlencoded";
    install.body =
        "weblog_title=Noctil+Press&user_name=admin&admin_password=" + options_.admin_password +
        "&admin_password2=" + options_.admin_password +
        "&pw_weak=on&admin_email=admin%40example.invalid&blog_public=0&Submit=Install";
    const Response r = RunCgi(install, {});
    if (r.body.find("Success!") == std::string::npos) {
      throw std::runtime_error("the installation failed:\n" + r.head + "\n" +
                               r.body.substr(0, 2000) + "\n" + ReadFile(php_errors()));
    }
    // Posts with ids of their own, one of them commented on, through WordPress's own functions.
    const fs::path content = dir_ / "content.php";
    std::string posts;
    for (int i = 0; i < kPosts; ++i) {
      posts += "wp_insert_post(['import_id' => " + std::to_string(kFirstPost + i) +
               ", 'post_title' => 'Noctil post " + std::to_string(i) +
               "', 'post_content' => 'A post about lighthouses and tides, number " +
               std::to_string(i) + ".', 'post_status' => 'publish', 'post_category' => [1]]) === " +
               std::to_string(kFirstPost + i) + " or exit(1);\n";
    }
    WriteFile(content, "<?php\n$_SERVER['HTTP_HOST'] = '" + host() +
                           "';\nrequire ABSPATH . 'wp-load.php';\n" + posts +
                           "wp_insert_comment(['comment_post_ID' => " + std::to_string(kFirstPost) +
                           ", 'comment_author' => 'A reader', 'comment_content' => 'Nice "
                           "lighthouse.', 'comment_approved' => 1]) or exit(2);\n");
    int status = 0;
    std::vector<std::string> argv{kPhpCli};
    for (const auto& a : PhpSettings()) argv.push_back(a);
    argv.push_back(content.string());
    RunWithInput(argv, {{"PATH", "/usr/bin:/bin"}}, "", dir_ / "content.log", &status);
    if (status != 0) {
      throw std::runtime_error("adding the posts failed (" + std::to_string(status) + "):\n" +
                               ReadFile(dir_ / "content.log") + ReadFile(php_errors()));
    }
  }

  fs::path dir_;
  Options options_;
  Database db_;
  int web_port_ = 0;
};

// php-fpm (static workers) on a Unix socket behind nginx on the site's port.
class FpmBehindNginx {
 public:
  FpmBehindNginx(const Site& site, const std::vector<std::string>& php_args, int workers = 4)
      : dir_(site.dir() / "web") {
    fs::create_directories(dir_ / "tmp");
    const std::string sock = (dir_ / "fpm.sock").string();
    WriteFile(dir_ / "fpm.conf", "[global]\nerror_log = " + (dir_ / "fpm.log").string() +
                                     "\ndaemonize = no\n[www]\nlisten = " + sock +
                                     "\npm = static\npm.max_children = " + std::to_string(workers) +
                                     "\n");
    std::vector<std::string> fpm{kPhpFpm, "-F",         "-y", (dir_ / "fpm.conf").string(),
                                 "-p",    dir_.string()};
    if (IsRoot()) fpm.push_back("-R");
    for (const auto& a : site.PhpSettings()) fpm.push_back(a);
    fpm.insert(fpm.end(), php_args.begin(), php_args.end());
    fpm_.emplace(fpm, dir_ / "fpm.out");
    if (!PollUntil([&] { return fs::exists(sock); }, std::chrono::seconds(20))) {
      throw std::runtime_error("php-fpm did not start:\n" + ReadFile(dir_ / "fpm.out") +
                               ReadFile(dir_ / "fpm.log"));
    }
    const std::string d = dir_.string();
    WriteFile(dir_ / "nginx.conf",
              std::string(IsRoot() ? "user root root;\n" : "") +
                  "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + d +
                  "/nginx.pid;\nerror_log " + d +
                  "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n"
                  "  access_log " +
                  d + "/access.log;\n  client_body_temp_path " + d +
                  "/tmp/body;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  proxy_temp_path " + d +
                  "/tmp/proxy;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n  scgi_temp_path " + d +
                  "/tmp/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" +
                  std::to_string(site.web_port()) + ";\n    root " + site.docroot().string() +
                  ";\n    index index.php;\n"
                  "    location / { try_files $uri $uri/ /index.php?$args; }\n"
                  "    location ~ \\.php$ {\n      include /etc/nginx/fastcgi.conf;\n"
                  "      fastcgi_pass unix:" +
                  sock + ";\n    }\n  }\n}\n");
    nginx_.emplace(std::vector<std::string>{kNginx, "-c", (dir_ / "nginx.conf").string(), "-p", d,
                                            "-e", d + "/nginx-error.log"},
                   dir_ / "nginx.out");
    if (!PollUntil([&] { return Accepts(site.web_port()); }, std::chrono::seconds(20))) {
      throw std::runtime_error("nginx did not start:\n" + ReadFile(dir_ / "nginx.out") +
                               ReadFile(dir_ / "nginx-error.log"));
    }
  }
  ~FpmBehindNginx() {
    if (nginx_) nginx_->Stop(SIGQUIT);
    if (fpm_) fpm_->Stop(SIGQUIT);
  }
  FpmBehindNginx(const FpmBehindNginx&) = delete;
  FpmBehindNginx& operator=(const FpmBehindNginx&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::optional<Child> fpm_;
  std::optional<Child> nginx_;
};

}  // namespace noctil::wordpress
