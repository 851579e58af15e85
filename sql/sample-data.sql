-- A small knowledge base for the local run (scripts/run.sh) and for tests.
--
-- profile ids: 3 7 12
--
-- The line above lists the profiles whose tables (infobase_<pid>, infobase_labels_<pid>,
-- comments_<pid>) must exist before this file is loaded: the loader creates them from
-- profile-tables.sql with the placeholder replaced by each id.
--
-- Rules of this file, so that any loader may split it at each semicolon:
--  * the only semicolons are the statement terminators, also none in comments or strings.
--  * HTML character entities end in a semicolon, so bodies that need an entity build it with
--    CONCAT and CHAR(38 USING utf8mb4) for the ampersand and CHAR(59 USING utf8mb4) for the
--    terminator. All other bodies carry accented letters as plain UTF-8 text.
--  * comments are whole lines, and no line inside a string starts with two dashes (the test
--    loader drops such lines).
--
-- The shape of the data:
--  * profile 3 "Customer Support" (ACTIVE) and profile 7 "Engineering Handbook" (ACTIVE) are
--    indexed, profile 12 "Legacy Products" is DELETED and so skipped by the full rebuild.
--  * every tree hangs under the root rows 1 (everyone) and 2 (private section). C_C is the
--    number of children and is non-zero exactly for nodes with children. Lesson ids start at
--    100. LOC stays NULL: the server writes it while it indexes.
--  * CREATED_BY, LAST_UPDATE_BY and POSTED_BY hold user ids as text (the search parameter
--    "lub" filters on them).
--  * two lessons of profile 3 are dated relative to the load time (NOW() minus some hours) so
--    that the time frames "last 24 hours" and "last 7 days" find something in a local run.
--    Every other date is fixed.
--  * the queued REBUILD_ALL_INDEXES event makes the first start index everything.

SET NAMES utf8mb4;

INSERT INTO profiles (ID, NAME, STATUS) VALUES
  (3, 'Customer Support', 'ACTIVE'),
  (7, 'Engineering Handbook', 'ACTIVE'),
  (12, 'Legacy Products', 'DELETED');

-- Roles: T grants the private section (root 2) of the profile.
INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES
  (1, 'Administrator', 'T'),
  (2, 'Editor', 'T'),
  (3, 'Reader', 'F'),
  (4, 'Guest', 'F');

-- Users:
--  1001 Alice, administrator of profile 3 and reader of profile 7
--  1002 Bob, reader of profile 3 only (no private section)
--  1003 Carol, editor of profile 7 and guest of profile 3
--  1004 Dave, guest and editor of profile 3 (the editor role grants the private section)
--  1005 Erin, reader of profile 7 and of the deleted profile 12
--  1006 Frank has no role anywhere: every search of his finds nothing
INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES
  (1001, 3, 1),
  (1001, 7, 3),
  (1002, 3, 3),
  (1003, 7, 2),
  (1003, 3, 4),
  (1004, 3, 4),
  (1004, 3, 2),
  (1005, 7, 3),
  (1005, 12, 3);

INSERT INTO sessions (SESSION_ID, USER_ID, CREATED_ON, DATA) VALUES
  ('3f9c2a7e51b04d6e8a1f0c4b9d2e7a61', 1001, '2026-12-01 08:15:00', 'locale=en_GB'),
  ('b81d6e0f9a3c4752a6e1d8f0c3b5a942', 1002, '2026-12-02 14:40:12', 'locale=de_DE');

-- Profile 3: Customer Support
--
-- 1 Public
--   100 Getting started
--     101 Installing the desktop client
--     102 Creating your first account
--     103 Keyboard shortcuts
--   110 Troubleshooting
--     111 The printer does not respond
--       112 Resetting the print spooler
--     113 Error E-042 at start-up
--   120 Billing questions
-- 2 Private
--   200 Internal escalation
--     201 On-call rota
--     202 Refunds above 500 EUR
--   210 Known issues not yet published
INSERT INTO infobase_3 (ID, PID, C_C, LOC, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON) VALUES
  (1, 0, 3, NULL, 'Public', NULL, '1001', '1001', '2025-01-06 09:00:00', '2025-01-06 09:00:00'),
  (2, 0, 2, NULL, 'Private', NULL, '1001', '1001', '2025-01-06 09:00:00', '2025-01-06 09:00:00'),
  (100, 1, 3, NULL, 'Getting started',
   '<h1>Getting started</h1><p>Welcome to the support knowledge base. The lessons in this section walk you through the first day with the desktop client: installation, your account and the shortcuts that save the most time.</p>',
   '1001', '1004', '2025-01-06 09:30:00', '2025-03-14 16:05:41'),
  (101, 100, 0, NULL, 'Installing the desktop client',
   '<h2>Installing the desktop client</h2><p>Download the installer from the customer portal and run it with administrator rights.</p><ol><li>Close every running office application.</li><li>Start <b>setup.exe</b> and accept the licence.</li><li>Choose the folder and press <i>Install</i>.</li></ol><p>On macOS drag the application into the Applications folder instead.</p>',
   '1001', '1001', '2025-01-07 10:12:00', '2025-06-02 11:47:09'),
  (102, 100, 0, NULL, 'Creating your first account',
   CONCAT('<p>Open the client and choose <b>New account</b>. Enter your e-mail address and a password of at least twelve characters.</p><p>Accounts for the Caf', CHAR(38 USING utf8mb4), 'eacute', CHAR(59 USING utf8mb4), ' Mira chain are created by the regional office', CHAR(38 USING utf8mb4), 'nbsp', CHAR(59 USING utf8mb4), 'only.</p><p>Terms ', CHAR(38 USING utf8mb4), 'amp', CHAR(59 USING utf8mb4), ' conditions apply.</p>'),
   '1004', '1004', '2025-01-08 13:20:00', '2025-01-08 13:20:00'),
  (103, 100, 0, NULL, 'Keyboard shortcuts',
   '<p>The shortcuts most customers ask about:</p><ul><li><code>Ctrl+P</code> prints the current document</li><li><code>Ctrl+Shift+S</code> saves a copy</li><li><code>F5</code> refreshes the queue of print jobs</li></ul>',
   '1004', '1001', '2025-02-11 08:55:00', '2026-11-30 17:02:33'),
  (110, 1, 2, NULL, 'Troubleshooting',
   '<p>Start here when something does not work. Each lesson names the symptom in its title.</p>',
   '1001', '1001', '2025-01-06 09:40:00', '2025-01-06 09:40:00'),
  (111, 110, 1, NULL, 'The printer does not respond',
   '<p>When the printer does not respond, check the cable and the power first. If the printer shows as <em>offline</em>, restart it and wait two minutes before you print again.</p><p>Still stuck? Reset the print spooler (see the next lesson).</p>',
   '1004', '1004', '2025-04-02 15:10:00', '2025-09-19 10:31:58'),
  (112, 111, 0, NULL, 'Resetting the print spooler',
   '<p>Open a command prompt as administrator and stop the spooler service, delete the waiting jobs from the spool folder, then start the service again.</p><pre>net stop spooler\r\nnet start spooler</pre><p>Printing resumes within a few seconds.</p>',
   '1004', '1001', '2025-04-02 15:30:00', NOW() - INTERVAL 3 HOUR),
  (113, 110, 0, NULL, 'Error E-042 at start-up',
   '<p>Error <strong>E-042</strong> means the licence file could not be read. Re-enter the licence key under Help, Licence. Customers in München and Zürich received new keys in March.</p>',
   '1001', '1004', '2025-03-21 09:05:00', NOW() - INTERVAL 4 DAY),
  (120, 1, 0, NULL, 'Billing questions',
   '<p>Invoices are sent on the first working day of the month. Prices are shown in € and include VAT.</p><p>To change the billing address write to the accounts team.</p>',
   '1001', '1001', '2025-05-05 12:00:00', '2025-05-05 12:00:00'),
  (200, 2, 2, NULL, 'Internal escalation',
   '<p>For agents only. Escalate a ticket when the customer has waited more than two working days or the fault stops production.</p>',
   '1001', '1001', '2025-01-10 08:00:00', '2025-02-01 08:00:00'),
  (201, 200, 0, NULL, 'On-call rota',
   '<p>The on-call engineer is reachable around the clock on the internal hotline. The rota changes every Monday at 08:00.</p>',
   '1004', '1004', '2025-01-10 08:30:00', '2026-10-12 07:45:00'),
  (202, 200, 0, NULL, 'Refunds above 500 EUR',
   CONCAT('<p>Refunds above 500', CHAR(38 USING utf8mb4), 'nbsp', CHAR(59 USING utf8mb4), 'EUR need the approval of the team lead. Amounts ', CHAR(38 USING utf8mb4), 'lt', CHAR(59 USING utf8mb4), ' 500 EUR the agent approves alone.</p>'),
   '1001', '1001', '2025-06-18 14:00:00', '2025-06-18 14:00:00'),
  (210, 2, 0, NULL, 'Known issues not yet published',
   '<p>The duplex unit of the T-200 jams with heavy paper. A firmware fix is planned, do not promise a date to customers.</p>',
   '1004', '1001', '2025-11-03 10:00:00', '2025-12-01 09:00:00');

-- Labels of profile 3: 1 How-to, 2 Windows, 3 macOS, 5 Billing, 8 Urgent
-- (rows in no particular order: the server sorts the ids itself).
INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES
  (101, 3),
  (101, 1),
  (101, 2),
  (103, 1),
  (112, 2),
  (112, 8),
  (113, 8),
  (120, 5),
  (202, 5),
  (202, 8);

INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) VALUES
  (1, 101, '1002', '<p>The installer asks for a restart on Windows 11. Is that expected?</p>', '2025-06-03 09:12:00', '2025-06-03 09:12:00'),
  (2, 101, '1001', '<p>Yes, the printer driver needs it. You can postpone the restart.</p>', '2025-06-03 10:01:00', '2025-06-03 10:20:44'),
  (3, 112, '1002', 'Worked for me, thanks! The spooler was stuck with 40 jobs.', '2025-09-20 16:45:00', '2025-09-20 16:45:00'),
  (4, 113, '1003', CONCAT('<p>Same error after the update to 4.2 ', CHAR(38 USING utf8mb4), 'ndash', CHAR(59 USING utf8mb4), ' a new key fixed it.</p>'), '2025-03-25 11:00:00', '2025-03-25 11:00:00'),
  (5, 201, '1004', '<p>Swapped weeks with Alice for the holidays.</p>', '2026-12-15 18:30:00', '2026-12-15 18:30:00'),
  (6, 120, '1002', '<p>Could the invoice show the order number too?</p>', '2025-07-01 08:00:00', '2025-07-02 09:15:00');

-- Profile 7: Engineering Handbook
--
-- 1 Public
--   300 Coding guidelines
--     301 Naming in C++
--     302 Code review checklist
--   310 Build and release
--     311 Release checklist
-- 2 Private
--   400 Security
--     401 Incident response
--   410 Salary bands
INSERT INTO infobase_7 (ID, PID, C_C, LOC, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON) VALUES
  (1, 0, 2, NULL, 'Public', NULL, '1003', '1003', '2024-09-02 09:00:00', '2024-09-02 09:00:00'),
  (2, 0, 2, NULL, 'Private', NULL, '1003', '1003', '2024-09-02 09:00:00', '2024-09-02 09:00:00'),
  (300, 1, 2, NULL, 'Coding guidelines',
   '<p>How we write code: naming, formatting, reviews. Formatting is checked by clang-format in the build.</p>',
   '1003', '1003', '2024-09-02 09:15:00', '2025-08-01 10:00:00'),
  (301, 300, 0, NULL, 'Naming in C++',
   '<p>Classes are nouns in UpperCamelCase, functions are verbs in lowerCamelCase.</p><ul><li>Members end with an underscore.</li><li>Constants are <code>kUpperCamelCase</code>.</li></ul>',
   '1003', '1005', '2024-09-03 11:00:00', '2025-10-07 15:22:10'),
  (302, 300, 0, NULL, 'Code review checklist',
   '<ol><li>Does every resource have an owner?</li><li>Are failures reported with a message a user understands?</li><li>Is there a test that fails without the change?</li></ol>',
   '1005', '1003', '2024-10-14 13:30:00', '2024-10-14 13:30:00'),
  (310, 1, 1, NULL, 'Build and release',
   '<p>Every change is built and tested by the CI before it is merged.</p>',
   '1003', '1003', '2024-09-05 08:00:00', '2024-09-05 08:00:00'),
  (311, 310, 0, NULL, 'Release checklist',
   '<p>Before a release: update the version, run the full test suite with the sanitizers, write the release notes and tag the commit.</p>',
   '1003', '1003', '2024-11-20 16:00:00', '2026-06-30 12:00:00'),
  (400, 2, 1, NULL, 'Security',
   '<p>Restricted to editors. Report vulnerabilities to the security team, never in a public ticket.</p>',
   '1003', '1003', '2024-09-10 09:00:00', '2024-09-10 09:00:00'),
  (401, 400, 0, NULL, 'Incident response',
   '<p>First contain, then investigate, then inform. Keep a timeline of every action taken during the incident.</p>',
   '1003', '1003', '2024-09-10 09:30:00', '2025-02-17 14:08:00'),
  (410, 2, 0, NULL, 'Salary bands',
   '<p>The salary bands for 2026 are published by HR in the private section only.</p>',
   '1003', '1003', '2025-12-01 10:00:00', '2025-12-01 10:00:00');

-- Labels of profile 7: 4 Guidelines, 6 Process
INSERT INTO infobase_labels_7 (LESSON_ID, LABEL_ID) VALUES
  (301, 4),
  (302, 4),
  (302, 6),
  (311, 6);

INSERT INTO comments_7 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) VALUES
  (1, 301, '1005', '<p>What about enum values? Same rule as constants?</p>', '2025-10-08 09:00:00', '2025-10-08 09:00:00'),
  (2, 301, '1003', '<p>Yes, enum values follow the constant rule.</p>', '2025-10-08 09:40:00', '2025-10-08 09:40:00'),
  (3, 401, '1003', '<p>Added the phone numbers of the data protection officer.</p>', '2025-02-17 14:10:00', '2025-02-17 14:10:00');

-- Profile 12: Legacy Products (deleted, so the full rebuild leaves it out)
INSERT INTO infobase_12 (ID, PID, C_C, LOC, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON) VALUES
  (1, 0, 1, NULL, 'Public', NULL, '1005', '1005', '2019-03-01 09:00:00', '2019-03-01 09:00:00'),
  (2, 0, 1, NULL, 'Private', NULL, '1005', '1005', '2019-03-01 09:00:00', '2019-03-01 09:00:00'),
  (500, 1, 0, NULL, 'Fax modem set-up',
   '<p>Connect the fax modem to the serial port and select 9600 baud.</p>',
   '1005', '1005', '2019-03-01 10:00:00', '2019-03-01 10:00:00'),
  (600, 2, 0, NULL, 'End of support',
   '<p>Support for the fax modem ended in 2021.</p>',
   '1005', '1005', '2021-01-04 10:00:00', '2021-01-04 10:00:00');

INSERT INTO comments_12 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) VALUES
  (1, 500, '1005', 'Does anyone still use this?', '2020-02-02 12:00:00', '2020-02-02 12:00:00');

-- The first start of the server empties the index and indexes every profile that is not
-- deleted.
INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES
  ('sample-rebuild-all-indexes', 'REBUILD_ALL_INDEXES', NULL, NOW());
