-- Sample database of the stand-in server: a small stores and orders database with
-- character, numeric, money, date, datetime, interval and large-object columns, a view,
-- indexes and three roles. Run by mksandbox (--script), or by dbaccess with no database:
--     dbaccess - share/sandbox/sample.sql

create database stores with log;

-- One transaction: the whole database appears at once (and is written in one go).
begin work;

create table customer (
  customer_num serial not null primary key,
  fname char(15),
  lname char(15) not null,
  company varchar(40),
  city char(20),
  state char(2),
  zipcode char(5),
  phone varchar(18),
  credit_limit money(10,2),
  since date
);

create table manufact (
  manu_code char(3) not null primary key,
  manu_name varchar(30) not null,
  lead_time interval day(3) to day
);

create table stock (
  stock_num smallint not null,
  manu_code char(3) not null references manufact (manu_code),
  description varchar(64),
  unit_price money(8,2),
  unit char(4),
  weight_kg decimal(6,3),
  primary key (stock_num, manu_code)
);

create table orders (
  order_num serial not null primary key,
  order_date date not null,
  customer_num integer not null references customer (customer_num),
  ship_instruct varchar(80),
  po_num char(10),
  ship_date date,
  ship_weight decimal(8,2),
  paid_date date,
  entered datetime year to second
);

create table items (
  item_num smallint not null,
  order_num integer not null references orders (order_num),
  stock_num smallint not null,
  manu_code char(3) not null,
  quantity smallint not null check (quantity > 0),
  total_price money(8,2),
  primary key (item_num, order_num)
);

create table catalog (
  catalog_num int8 not null primary key,
  stock_num smallint not null,
  manu_code char(3) not null,
  cat_descr text,
  cat_picture byte,
  rating float
);

create index ix_orders_cust on orders (customer_num);
create index ix_items_stock on items (stock_num, manu_code);

create view open_orders (order_num, order_date, customer, total) as
  select o.order_num, o.order_date, c.lname, sum(i.total_price)
    from orders o, customer c, items i
   where o.customer_num = c.customer_num and i.order_num = o.order_num
     and o.paid_date is null
   group by o.order_num, o.order_date, c.lname;

insert into customer values (101, 'Ludwig', 'Pauli', 'All Sports Supplies', 'Sunnyvale', 'CA', '94086', '408-789-8075', 5000.00, '2019-03-12');
insert into customer values (102, 'Carole', 'Sadler', 'Sports Spot', 'San Francisco', 'CA', '94117', '415-822-1289', 12500.00, '2018-11-02');
insert into customer values (103, 'Philip', 'Currie', 'Phil''s Sports', 'Palo Alto', 'CA', '94303', '415-328-4543', 2500.00, '2020-06-30');
insert into customer values (104, 'Anthony', 'Higgins', 'Play Ball!', 'Redwood City', 'CA', '94026', '415-368-1100', null, '2021-01-15');
insert into customer values (105, 'Raymond', 'Vector', 'Los Altos Sports', 'Los Altos', 'CA', '94022', '415-776-3249', 7750.50, '2017-09-01');
insert into customer values (106, 'George', 'Watson', 'Watson & Son', 'Mountain View', 'CA', '94063', null, 1000.00, '2022-04-20');

insert into manufact values ('HRO', 'Hero', '4');
insert into manufact values ('HSK', 'Husky', '5');
insert into manufact values ('SMT', 'Smith', '3');
insert into manufact values ('NRG', 'Norge', '7');

insert into stock values (1, 'HRO', 'baseball gloves', 250.00, 'case', 4.500);
insert into stock values (1, 'HSK', 'baseball gloves', 800.00, 'case', 4.750);
insert into stock values (2, 'HRO', 'baseball', 126.00, 'case', 3.200);
insert into stock values (3, 'HSK', 'baseball bat', 240.00, 'case', 9.100);
insert into stock values (4, 'HRO', 'football', 480.00, 'case', 5.000);
insert into stock values (5, 'NRG', 'tennis racquet', 28.00, 'each', 0.340);
insert into stock values (6, 'SMT', 'tennis ball', 36.00, 'case', 2.250);

insert into orders values (1001, '2024-05-20', 104, 'express', 'B77836', '2024-06-01', 20.40, '2024-07-22', '2024-05-20 09:14:07');
insert into orders values (1002, '2024-05-21', 101, 'PO on box; deliver back door only', '9270', '2024-05-26', 50.60, '2024-06-03', '2024-05-21 16:02:45');
insert into orders values (1003, '2024-05-22', 104, 'express', 'B77890', '2024-05-23', 35.60, null, '2024-05-22 11:30:00');
insert into orders values (1004, '2024-05-22', 106, 'ring bell twice', '8006', '2024-05-30', 95.80, null, '2024-05-22 17:45:12');
insert into orders values (1005, '2024-05-24', 102, null, '2865', null, null, null, '2024-05-24 08:00:59');

insert into items values (1, 1001, 1, 'HRO', 1, 250.00);
insert into items values (1, 1002, 4, 'HRO', 1, 480.00);
insert into items values (2, 1002, 3, 'HSK', 1, 240.00);
insert into items values (1, 1003, 5, 'NRG', 4, 112.00);
insert into items values (2, 1003, 6, 'SMT', 2, 72.00);
insert into items values (1, 1004, 1, 'HSK', 1, 800.00);
insert into items values (2, 1004, 2, 'HRO', 3, 378.00);
insert into items values (1, 1005, 6, 'SMT', 10, 360.00);

insert into catalog values (10001, 1, 'HRO', 'Brown leather. Specify first baseman''s or infield/outfield style.', X'89504E470D0A1A0A', 4.5);
insert into catalog values (10002, 5, 'NRG', 'Graphite frame, 110 sq in head, strung with synthetic gut.', null, 3.8);
insert into catalog values (10003, 6, 'SMT', null, null, null);

-- Roles are sysusers rows of type 'G'; sysroleauth says who may set them.
create table sysroleauth (
  rolename char(32) not null,
  grantee char(32) not null,
  is_grantable char(1) default 'N'
);
insert into sysusers (username, usertype, priority) values ('app_reader', 'G', 5);
insert into sysusers (username, usertype, priority) values ('app_clerk', 'G', 5);
insert into sysusers (username, usertype, priority) values ('app_admin', 'G', 5);
insert into sysroleauth values ('app_reader', 'public', 'N');
insert into sysroleauth values ('app_clerk', 'public', 'N');
insert into sysroleauth values ('app_admin', 'dba_admin', 'Y');

commit work;

update statistics;
